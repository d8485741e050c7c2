"""Plots the soak's memory and descriptors over time: plot.py SAMPLES.csv EVENTS.csv OUT.png"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (after the back end is chosen)

with open(sys.argv[1], newline="") as f:
    rows = list(csv.DictReader(f))
with open(sys.argv[2], newline="") as f:
    events = list(csv.DictReader(f))
t = [float(r["t"]) / 60 for r in rows]


def series(name):
    return [float(r[name]) for r in rows]


figure, (memory, counts) = plt.subplots(2, 1, sharex=True, figsize=(11, 7))
memory.plot(t, series("shell_rss"), label="shell RSS")
memory.plot(t, series("shell_pss"), label="shell PSS")
memory.plot(t, series("web_rss"), label="web process RSS")
memory.plot(t, series("web_pss"), label="web process PSS")
memory.plot(t, series("network_rss"), label="network process RSS")
memory.set_ylabel("MiB")
memory.legend(loc="upper left", fontsize="small")
counts.plot(t, series("fds"), label="shell descriptors")
counts.plot(t, series("threads"), label="shell threads")
counts.plot(t, series("zombies"), label="zombies under the shell")
counts.set_ylabel("count")
counts.set_xlabel("minutes since the till was up")
counts.legend(loc="upper left", fontsize="small")
colours = {"kill -9 of the till server": "red", "kill -9 of the web process": "purple",
           "SIGSTOP of the till server": "black", "a newer release published": "green"}
for event in events:
    for axis in (memory, counts):
        axis.axvline(float(event["t"]) / 60, color=colours.get(event["event"], "grey"), alpha=0.4, linewidth=1)
memory.set_title("soak: red kill -9 of the till server, purple web process killed, black SIGSTOP, green newer release")
figure.tight_layout()
figure.savefig(sys.argv[3], dpi=90)
