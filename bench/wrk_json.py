#!/usr/bin/env python3
"""Turns wrk's --latency output (stdin) into one JSON line in the shape of
loadgen's, so that report.py shows RDAP rows beside the WHOIS ones.

    wrk_json.py LABEL CONCURRENCY [SERVER_PID]
"""
import json
import re
import sys


def micros(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return int(float(value) * {"us": 1, "ms": 1000, "s": 1000000}[unit])


def main():
    label, conc = sys.argv[1], int(sys.argv[2])
    out = sys.stdin.read()
    percentiles = dict(re.findall(r"^\s+(\d+)%\s+(\S+)", out, re.M))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    max_us = micros(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    print(json.dumps({
        "label": label, "mode": "load", "conc": conc, "rps": rps,
        "p50_us": micros(percentiles["50"]), "p90_us": micros(percentiles["90"]),
        "p99_us": micros(percentiles["99"]),
        "p999_us": max_us, "max_us": max_us, "errors": errors, "errors_all": errors,
        "srv_rss_kb": -1, "srv_threads": -1, "srv_cpu": 0, "lg_cpu": 0, "other_cpu": 0,
        "lovf": 0}))


if __name__ == "__main__":
    main()
