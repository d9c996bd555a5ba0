#!/usr/bin/env python3
"""Turns wrk's --latency output (stdin) into one JSON line in the shape of
loadgen's, so that report.py shows RDAP rows beside the WHOIS ones.

    wrk_json.py LABEL CONCURRENCY [SERVER_PID START_TICKS SECONDS]

With the server's PID, its peak RSS, threads and descriptors come from /proc;
with the CPU ticks it had used when wrk started (utime + stime, from
/proc/PID/stat) and wrk's duration, also its CPU share and its CPU per
request (srv_us_per_req). wrk reports no
99.9th percentile: that column holds the maximum.
"""
import json
import os
import re
import sys


def server_sample(pid, start_ticks, seconds):
    sample = {"srv_rss_kb": -1, "srv_threads": -1, "srv_fds": -1, "srv_cpu": 0}
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        sample["srv_rss_kb"] = int(status["VmHWM"].split()[0])
        sample["srv_threads"] = int(status["Threads"])
        sample["srv_fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        sample["srv_cpu"] = round(
            (ticks - start_ticks) / os.sysconf("SC_CLK_TCK") / seconds * 100, 1)
    except (OSError, KeyError, ValueError, IndexError):
        pass
    return sample


def micros(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return int(float(value) * {"us": 1, "ms": 1000, "s": 1000000}[unit])


def main():
    label, conc = sys.argv[1], int(sys.argv[2])
    out = sys.stdin.read()
    percentiles = dict(re.findall(r"^\s+(\d+)%\s+(\S+)", out, re.M))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    max_us = micros(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    unexpected = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    connect, read, write, timeout = (int(x) for x in m.groups()) if m else (0, 0, 0, 0)
    errors = unexpected + connect + read + write + timeout
    row = {
        "label": label, "mode": "load", "conc": conc, "rps": rps,
        "p50_us": micros(percentiles["50"]), "p90_us": micros(percentiles["90"]),
        "p99_us": micros(percentiles["99"]),
        "p999_us": max_us, "max_us": max_us, "errors": errors, "errors_all": errors,
        "err_connect": connect, "err_reset": read + write, "err_timeout": timeout,
        "err_unexpected": unexpected, "err_empty": 0,
        "srv_rss_kb": -1, "srv_threads": -1, "srv_fds": -1, "srv_cpu": 0, "lg_cpu": 0,
        "other_cpu": 0, "lovf": 0, "srv_us_per_req": -1}
    if len(sys.argv) == 6:
        row.update(server_sample(int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
        if rps > 0 and row["srv_cpu"] > 0:
            row["srv_us_per_req"] = round(row["srv_cpu"] / 100 / rps * 1e6, 2)
    print(json.dumps(row))


if __name__ == "__main__":
    main()
