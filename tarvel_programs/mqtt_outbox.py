"""The readings on their way to the broker: the queue in memory, the window the client has, and the spool
that keeps both across a restart."""
import collections

from tarvel_programs.mqtt_link import WINDOW
from tarvel_programs.mqtt_messages import report

# Acknowledged readings that may stay in the spool before it is written anew without them: a crash sends
# them again, with the WINDOW in flight, so at most SPOOL_BATCH - 1 + WINDOW = 39 arrive twice. Each
# rewrite writes all waiting readings, so a batch of one would write a long queue over and over.
SPOOL_BATCH = WINDOW


class Outbox:
    """Readings on their way to the broker, oldest first, until the broker acknowledges each. At most
    `bound` wait, besides the WINDOW at most that the client has and the broker has not acknowledged yet;
    the oldest waiting give way to new ones beyond that. With a spool, every reading not yet acknowledged
    is also in its file, and acknowledged ones leave it SPOOL_BATCH at a time, or all once none is left.
    They go to topic, by default the state topic of --id."""

    def __init__(self, link, bound, spool, topic=None):
        self.link = link
        self.topic = topic or link.state_topic
        self.bound = bound
        self.waiting = collections.deque()
        self.in_flight = []
        self.dropped = 0
        self.spool = spool
        if spool:
            for message in spool.kept:
                self.keep(message)
            if self.waiting:
                report("%d readings from %s are waiting to be delivered" % (len(self.waiting), spool.path))

    def __len__(self):
        return len(self.waiting) + len(self.in_flight)

    def keep(self, message):
        self.waiting.append(message)
        # Those the client has can no longer give way: counted against the bound, they would make the reading
        # just taken give way while the first ones after an outage await their acknowledgement.
        if len(self.waiting) > self.bound:
            self.waiting.popleft()
            self.dropped += 1

    def outstanding(self):
        return [message for _, _, message in self.in_flight] + list(self.waiting)

    def add(self, message):
        dropped = self.dropped
        self.keep(message)
        if self.spool:
            self.spool.add(message, self.outstanding())
        if self.dropped > dropped and (self.dropped == 1 or self.dropped % 100 == 0):
            report("queue full: %d readings dropped so far, the oldest first" % self.dropped)

    def deliver(self, acknowledged):
        """Hands waiting readings to the client while it is connected, and lets go of those among the
        acknowledged message ids (Link.take_acknowledged(), taken once for all the outboxes of the link)."""
        held = len(self.in_flight)
        self.in_flight = [entry for entry in self.in_flight if entry[0] not in acknowledged]
        # Written anew before the window fills again: the old file then holds at most SPOOL_BATCH - 1 + WINDOW
        # readings that the broker has, acknowledged or in flight.
        if self.spool:
            self.spool.stale += held - len(self.in_flight)
            if self.spool.stale >= SPOOL_BATCH or not self and (self.spool.holds_readings() or self.spool.failing):
                self.spool.replace(self.outstanding())
        # A message handed over while the connection drops stays with the client, which sends it again on
        # reconnecting, so nothing is lost between the check and the publish. It does so only after saying
        # that it is connected again: until the broker has acknowledged those, a new one would overtake them.
        client = self.link.client
        connection = self.link.connections
        resending = any(handed != connection for _, handed, _ in self.in_flight)
        while self.waiting and not resending and len(self.in_flight) < WINDOW and client.is_connected():
            message = self.waiting.popleft()
            mid = client.publish(self.topic, message, qos=1).mid
            self.in_flight.append((mid, connection, message))
