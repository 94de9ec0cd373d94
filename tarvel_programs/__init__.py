"""The unattended programs that come with tarvel, each an installed command: tarvel-log (a CSV file),
tarvel-mqtt (an MQTT broker, announced to Home Assistant), tarvel-exporter (Prometheus) and tarvel-plot
(a picture of tarvel-log's file). Each also runs as python -m tarvel_programs.<module>."""
