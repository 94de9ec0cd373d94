"""The publisher's own files: the spool of readings not yet acknowledged and the count of readings, each
locked against a second publisher and never followed through a link."""
import errno
import fcntl
import os
import stat

from tarvel_programs.mqtt_messages import is_reading, report

# The first line of a spool file and of a count file, naming the format and its version.
SPOOL_HEADER = "tarvel mqtt_publish spool 1"
COUNT_HEADER = "tarvel mqtt_publish count 1"


class Refused(Exception):
    """A file named by an option (or its default) that this program cannot or must not use; the text names
    the option and the file."""


def kind_of(mode):
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"),
                       (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "something else"


def refuse_odd_file(option, path):
    """Refuses a path that is there as anything but a regular file, before it is opened: opening a device
    can act on it, and a FIFO is no file to keep readings in."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise Refused("%s %s: %s" % (option, path, error.strerror))
    if stat.S_ISLNK(mode):
        raise Refused("%s %s: a symbolic link, which is not followed" % (option, path))
    if not stat.S_ISREG(mode):
        raise Refused("%s %s: %s, not a regular file" % (option, path, kind_of(mode)))


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def write_all(fd, data, offset):
    """Writes at an offset of its own, so that the descriptor's position never runs past a line that was cut
    short and then taken back."""
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, offset)
        view = view[written:]
        offset += written


def open_own_file(option, path, header):
    """Opens a file of this program's own for reading and writing, creating it when missing, and locks it
    against a second publisher. Returns the descriptor and what follows the header line, or None for a file
    that is new or empty. Refuses a link (an attacker's, in a folder others can write), anything but a
    regular file, and a file that does not start with the header, leaving them as they are."""
    refuse_odd_file(option, path)
    try:
        # Non-blocking, should something else have taken the name since the check.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600)
    except OSError as error:
        reason = "a symbolic link, which is not followed" if error.errno == errno.ELOOP else error.strerror
        raise Refused("%s %s: %s" % (option, path, reason))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise Refused("%s %s: %s, not a regular file" % (option, path, kind_of(mode)))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A publisher that rewrote the file renamed a new one over it after it was opened here; this one
            # is no longer the file, and the lock on it keeps out nobody.
            if not os.path.samestat(os.fstat(fd), os.stat(path)):
                raise BlockingIOError
        except (BlockingIOError, FileNotFoundError):
            raise Refused("%s %s: in use by another tarvel-mqtt" % (option, path))
        content = read_all(fd)
        if not content:
            return fd, None
        first, _, rest = content.partition(b"\n")
        if first != header.encode():
            raise Refused("%s %s: not a file of this program (its first line is not \"%s\"); left as it is"
                          % (option, path, header))
        return fd, rest
    except BaseException:
        os.close(fd)
        raise



class Spool:
    """The readings not yet acknowledged, on disk: the header line, then one state message per line. Lines
    that are not readings (one cut short by a power failure, say) are left out, and said so.

    A reading is appended to the file when it is taken. The file is never rewritten in place: a new one is
    written next to it, synced and renamed over it, so that a crash at any instant leaves the old or the
    new one whole. That happens at the start, once SPOOL_BATCH readings have been acknowledged, and once
    none is left. A file that cannot be written, on a full disk say, is said so once; the readings then
    wait in memory only, and each new one tries to write them all again."""

    def __init__(self, path):
        self.path = path
        self.new_path = path + ".new"
        self.folder = os.path.dirname(path) or "."
        self.failing = False
        # Readings acknowledged since the file was last written anew, which a crash would send again.
        self.stale = 0
        self.fd, rest = open_own_file("--spool", path, SPOOL_HEADER)
        self.size = os.fstat(self.fd).st_size
        lines = [line.decode("utf-8", errors="replace") for line in (rest or b"").split(b"\n") if line]
        self.kept = [line for line in lines if is_reading(line)]
        if len(self.kept) < len(lines):
            report("%d lines of %s are not readings and are left out" % (len(lines) - len(self.kept), path))
        # Written anew unless it is as this program writes it, so that the lines left out are gone and the
        # next reading starts a line.
        if rest is None or rest != "".join(line + "\n" for line in self.kept).encode():
            self.replace(self.kept)

    def holds_readings(self):
        return self.size > len(SPOOL_HEADER) + 1

    def add(self, message, outstanding):
        """Appends the reading just taken; outstanding are all readings not yet acknowledged, the new one
        last, which are written whole where the file could not be written before."""
        if self.failing:
            self.replace(outstanding)
            return
        data = (message + "\n").encode()
        try:
            write_all(self.fd, data, self.size)
            os.fsync(self.fd)
        except OSError as error:
            # A line cut short would run into the next reading's: the file goes back to its last whole line.
            try:
                os.ftruncate(self.fd, self.size)
            except OSError:
                pass
            self.failed(error)
            return
        self.size += len(data)

    def replace(self, outstanding):
        data = "".join(line + "\n" for line in [SPOOL_HEADER, *outstanding]).encode()
        try:
            # Left by a crash before the rename; the lock on the spool keeps other publishers off the name.
            os.unlink(self.new_path)
        except FileNotFoundError:
            pass
        except OSError as error:
            return self.failed(error)
        try:
            fd = os.open(self.new_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError as error:
            return self.failed(error)
        try:
            # Locked before it takes the spool's name, so that no second publisher finds it free.
            fcntl.flock(fd, fcntl.LOCK_EX)
            write_all(fd, data, 0)
            os.fsync(fd)
            os.replace(self.new_path, self.path)
        except OSError as error:
            os.close(fd)
            try:
                os.unlink(self.new_path)
            except OSError:
                pass
            return self.failed(error)
        os.close(self.fd)
        self.fd = fd
        self.size = len(data)
        self.stale = 0
        try:
            folder = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError as error:
            return self.failed(error)
        if self.failing:
            self.failing = False
            report("--spool %s: written again, with the %d readings waiting" % (self.path, len(outstanding)))
        return True

    def failed(self, error):
        if not self.failing:
            report("--spool %s: cannot be written (%s); the readings wait in memory only until it can"
                   % (self.path, error.strerror))
        self.failing = True
        return False


class Count:
    """The number of readings taken under this ID, in FOLDER/ID.count, so that a restarted publisher counts
    on and readings lost in between leave a gap. A power cut may lose the last few updates of the file;
    the numbers after it then come again, with later times."""

    def __init__(self, folder, device_id):
        try:
            mode = os.stat(folder).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as error:
            raise Refused("--state %s: %s" % (folder, error.strerror))
        if mode is not None and not stat.S_ISDIR(mode):
            kind = "a plain file" if stat.S_ISREG(mode) else kind_of(mode)
            raise Refused("--state %s: %s, not a folder" % (folder, kind))
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        except OSError as error:
            raise Refused("--state %s: %s" % (folder, error.strerror))
        path = os.path.join(folder, device_id + ".count")
        fd, rest = open_own_file("--state", path, COUNT_HEADER)
        self.file = os.fdopen(fd, "r+b")
        if rest is None:
            self.file.write(COUNT_HEADER.encode() + b"\n")
            self.file.flush()
        lines = [line.decode("utf-8", errors="replace") for line in (rest or b"").split(b"\n") if line]
        if lines and not (len(lines) == 1 and lines[0].isdigit()):
            self.file.close()
            raise Refused("--state %s: its count is not a number; left as it is" % path)
        self.taken = int(lines[0]) if lines else 0

    def next(self):
        self.taken += 1
        self.file.seek(0)
        self.file.write(("%s\n%d\n" % (COUNT_HEADER, self.taken)).encode())
        self.file.truncate()
        self.file.flush()
        return self.taken
