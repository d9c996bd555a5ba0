#!/usr/bin/env python3
"""The figures of bench/failover.sh from its event log, the two servers'
statement counters (bench/dbwatch) and the load generators' JSON lines."""
import argparse
import json


def read_watch(path):
    """[(ms, value or None for down)] as dbwatch printed them."""
    points = []
    with open(path) as f:
        for line in f:
            ms, value = line.split()
            points.append((int(ms), None if value == "down" else int(value)))
    return points


def moves(points):
    """The times at which the counter went up."""
    out, last = [], None
    for ms, value in points:
        if value is not None and last is not None and value > last:
            out.append(ms)
        if value is not None:
            last = value
    return out


def first_after(times, t, until=None):
    for ms in times:
        if ms > t and (until is None or ms < until):
            return ms
    return None


def last_in(times, t, until):
    inside = [ms for ms in times if t < ms < until]
    return inside[-1] if inside else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("events")
    ap.add_argument("primary")
    ap.add_argument("replica")
    ap.add_argument("loads", nargs="+")
    ap.add_argument("--info", default="")
    args = ap.parse_args()
    events = []
    with open(args.events) as f:
        for line in f:
            what, ms = line.split()
            events.append((what, int(ms)))
    primary = moves(read_watch(args.primary))
    replica = moves(read_watch(args.replica))
    loads = []
    for path in args.loads:
        with open(path) as f:
            loads.append(json.loads(f.readline()))

    print("Failover: two vireod instances, MySQLDB = <replica>, <primary>, "
          "MySQLConnections = 4, 8 connections each of steady load")
    if args.info:
        print(args.info)
    print()
    ends = [ms for _, ms in events[1:]] + [None]
    for i, (what, t) in enumerate(events):
        until = ends[i]
        if what in ("stop", "kill"):
            first = first_after(primary, t, until)
            text = f"{first - t} ms" if first is not None else "none seen"
            how = "stopped (SIGTERM)" if what == "stop" else "killed (SIGKILL)"
            print(f"replica {how}: first lookup answered by the primary after {text}")
        else:
            back = first_after(replica, t, until)
            last = last_in(primary, t, until if until is not None else float("inf"))
            back_text = f"{back - t} ms" if back is not None else "none seen"
            last_text = f"{last - t} ms" if last is not None else "none"
            print(f"replica started again: first lookup it answers after {back_text}; "
                  f"the primary's last after {last_text}")
    print()
    ok = sum(l["ok"] for l in loads)
    lost = sum(l["errors"] for l in loads)
    detail = ", ".join(f'{k} {sum(l[k] for l in loads)}' for k in
                       ("err_unexpected", "err_empty", "err_reset", "err_connect", "err_timeout"))
    worst = max(l["max_us"] for l in loads) / 1000
    p99 = max(l["p99_us"] for l in loads) / 1000
    print(f"replies: {ok} rows, {lost} lost ({detail}); p99 {p99:.1f} ms, max {worst:.1f} ms")


if __name__ == "__main__":
    main()
