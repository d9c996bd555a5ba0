#!/usr/bin/env python3
"""Turns bench/run.sh's raw JSON lines into the table, the target checks,
CSV files and an SVG plot. Standard library only.

    report.py --header                  print the progress table's header
    report.py --line JSON               print one progress row
    report.py --raw FILE --out DIR [--info TEXT] [--levels "1 16 64 256"]
              [--growth N] [--idle N]   the final report

Final outputs in DIR: latest.csv (one row per scenario and level), memory.csv,
targets.csv, summary.txt (what is printed) and plot.svg.
"""
import argparse
import csv
import json
import math
import os
import sys

# vireod scenario -> (ref_threads target, ref_epoll target) serving the same bytes
REFS = {
    "small": ("ref_threads", "ref_epoll"),
    "access": ("ref_threads", "ref_epoll"),
    "big": ("ref_threads", "ref_epoll"),
    "db": ("ref_threads", "ref_epoll"),
    "db4": ("ref_threads", "ref_epoll"),
    "dbcache": ("ref_threads", "ref_epoll"),
    "notfound": ("ref_threads_nf", "ref_epoll_nf"),
    "notfound_db": ("ref_threads_nf", "ref_epoll_nf"),
}
ORDER = ["ref_epoll", "ref_threads", "small", "access", "rdap", "nginx", "rdaps", "nginxs", "rdaps_close",
         "nginxs_close", "rdaps_resume", "nginxs_resume", "big", "db", "db4",
         "dbcache", "ref_epoll_nf", "ref_threads_nf", "notfound", "notfound_db"]
DESCRIPTION = {
    "ref_epoll": "epoll reference, small-file reply",
    "ref_threads": "thread-per-connection reference, small-file reply",
    "small": "vireod, file store, 5-domain file",
    "access": "as small, with the access log on (AccessLog)",
    "big": "vireod, file store, 10,000-domain file",
    "db": "vireod, MariaDB store, 100,000 rows, one connection",
    "db4": "vireod, MariaDB store, 100,000 rows, MySQLConnections = 4",
    "dbcache": "as db4, RecordCacheSeconds = 60; Zipf (s = 1.1) over 20,000 names",
    "rdap": "vireod, RDAP over HTTP keep-alive (wrk), 5-domain file",
    "nginx": "nginx (one worker) serving the same RDAP responses as static files (wrk)",
    "rdaps": "vireod, RDAP over HTTPS (ECDSA P-256), keep-alive (wrk)",
    "nginxs": "nginx (one worker, OpenSSL), the same responses over HTTPS, keep-alive (wrk)",
    "rdaps_close": "vireod over HTTPS, Connection: close, resumption off: a full handshake each",
    "nginxs_close": "nginx over HTTPS, Connection: close, resumption off: a full handshake each",
    "rdaps_resume": "vireod over HTTPS, Connection: close, session tickets on (wrk resumes)",
    "nginxs_resume": "nginx over HTTPS, Connection: close, session tickets on (wrk resumes)",
    "ref_epoll_nf": "epoll reference, NOT FOUND reply",
    "ref_threads_nf": "thread-per-connection reference, NOT FOUND reply",
    "notfound": "vireod, NOT FOUND, file store only",
    "notfound_db": "vireod, NOT FOUND, database then file",
}

HEADER = (f"{'scenario':<15}{'c':>5}{'req/s':>9}{'p50_us':>8}{'p99_us':>8}{'p99.9_us':>9}"
          f"{'max_us':>9}{'err':>5}{'rss_MB':>7}{'thr':>5}{'srv%':>6}{'cpu_us':>7}{'lg%':>5}"
          f"{'oth%':>5}{'lovf':>5}")


def cpu_us(r):
    """The server's CPU per request: the median over the rounds when there are several."""
    v = r.get("cpu_us_median", r.get("srv_us_per_req", -1))
    return v if v is not None and v >= 0 else None


def row_text(r):
    rss = r.get("srv_rss_kb", -1)
    return (f"{r['label']:<15}{r['conc']:>5}{r['rps']:>9.0f}{r['p50_us']:>8}{r['p99_us']:>8}"
            f"{r['p999_us']:>9}{r['max_us']:>9}{r['errors']:>5}"
            f"{(rss / 1024 if rss >= 0 else float('nan')):>7.1f}{r.get('srv_threads', -1):>5}"
            f"{r.get('srv_cpu', 0):>6.0f}"
            + (f"{cpu_us(r):>7.1f}" if cpu_us(r) is not None else f"{'-':>7}")
            + f"{r.get('lg_cpu', 0):>5.0f}{r.get('other_cpu', 0):>5.0f}{r.get('lovf', 0):>5}")


def db_text(r):
    what = {"ref_dbclient_ping": "ping + SELECT, escaped literal",
            "ref_dbclient_select": "SELECT alone, escaped literal",
            "ref_dbclient_prepared": "SELECT alone, prepared statement"}.get(r["label"], "")
    return (f"{r['label']}: {r['qps']:.0f} queries/s on one connection ({what}), "
            f"p50 {r['p50_us']} us, p99 {r['p99_us']} us, {r['found']} found, "
            f"{r['missing']} missing, {r['errors']} errors")


def median_rows(rows):
    """One row per (label, conc): the round with the median req/s, plus the spread."""
    groups = {}
    for r in rows:
        groups.setdefault((r["label"], r["conc"]), []).append(r)
    out = {}
    for key, rs in groups.items():
        rs = sorted(rs, key=lambda r: r["rps"])
        chosen = dict(rs[(len(rs) - 1) // 2])
        chosen["rounds"] = len(rs)
        chosen["rps_min"] = rs[0]["rps"]
        chosen["rps_max"] = rs[-1]["rps"]
        # Errors of every round count: an error is never noise.
        chosen["errors_all"] = sum(r["errors"] for r in rs)
        # CPU per request is a median of its own: the round with the median
        # req/s need not be the one with the median CPU.
        cpu = sorted(r["srv_us_per_req"] for r in rs if r.get("srv_us_per_req", -1) >= 0)
        if cpu:
            chosen["cpu_us_median"] = cpu[(len(cpu) - 1) // 2] if len(cpu) % 2 else (
                cpu[len(cpu) // 2 - 1] + cpu[len(cpu) // 2]) / 2
            chosen["cpu_us_min"], chosen["cpu_us_max"] = cpu[0], cpu[-1]
        out[key] = chosen
    return out


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}"


def fmt_x(x):
    return "not measured" if x is None else f"{x:.2f}x"


# ------------------------------------------------------------------ SVG plot

COLORS = {"ref_epoll": "#888888", "ref_threads": "#444444", "small": "#1f77b4", "big": "#2ca02c",
          "db": "#d62728", "ref_epoll_nf": "#bbbbbb", "ref_threads_nf": "#777777",
          "notfound": "#9467bd", "notfound_db": "#ff7f0e"}
DASHED = {"ref_epoll", "ref_threads", "ref_epoll_nf", "ref_threads_nf"}


def nice_ceiling(v):
    if v <= 0:
        return 1
    e = 10 ** math.floor(math.log10(v))
    for m in (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if m * e >= v:
            return m * e
    return 10 * e


def svg_plot(table, levels, labels, title, path, dbq=None):
    W, H = 1000, 470
    panels = [("req/s", "rps", False), ("p99 latency (ms, log scale)", "p99_us", True)]
    pw, ph, top, left0 = 400, 300, 50, 80
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{W / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>']
    for pi, (ytitle, key, log) in enumerate(panels):
        left = left0 + pi * (pw + 90)
        vals = [table[(l, c)][key] for l in labels for c in levels if (l, c) in table]
        if not vals:
            continue
        if key == "rps" and dbq:
            vals.append(dbq)
        if log:
            vals_ms = [max(v / 1000.0, 0.01) for v in vals]
            lo = 10 ** math.floor(math.log10(min(vals_ms)))
            hi = 10 ** math.ceil(math.log10(max(vals_ms)))
            if hi <= lo:
                hi = lo * 10
            ymap = lambda v: top + ph - (math.log10(max(v / 1000.0, 0.01)) - math.log10(lo)) / (
                math.log10(hi) - math.log10(lo)) * ph
            ticks = []
            t = lo
            while t <= hi * 1.0001:
                ticks.append((t, f"{t:g}"))
                t *= 10
        else:
            hi = nice_ceiling(max(vals) * 1.05)
            ymap = lambda v: top + ph - v / hi * ph
            ticks = [(hi * i / 5, f"{hi * i / 5:,.0f}") for i in range(6)]
        out.append(f'<rect x="{left}" y="{top}" width="{pw}" height="{ph}" fill="none" stroke="#000"/>')
        for tv, tl in ticks:
            y = ymap(tv * 1000 if log else tv)
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + pw}" y2="{y:.1f}" stroke="#e5e5e5"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tl}</text>')
        xs = {c: left + (i + 0.5) * pw / len(levels) for i, c in enumerate(levels)}
        for c, x in xs.items():
            out.append(f'<text x="{x:.1f}" y="{top + ph + 18}" text-anchor="middle">{c}</text>')
        out.append(f'<text x="{left + pw / 2}" y="{top + ph + 38}" text-anchor="middle">'
                   f'concurrent connections</text>')
        out.append(f'<text x="{left}" y="{top - 8}">{ytitle}</text>')
        if key == "rps" and dbq:
            y = ymap(dbq)
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + pw}" y2="{y:.1f}" '
                       f'stroke="#d62728" stroke-dasharray="2 3"/>')
            out.append(f'<text x="{left + pw - 4}" y="{y - 4:.1f}" text-anchor="end" '
                       f'fill="#d62728">ref_dbclient (queries/s)</text>')
        for l in labels:
            pts = [(xs[c], ymap(table[(l, c)][key])) for c in levels if (l, c) in table]
            if not pts:
                continue
            dash = ' stroke-dasharray="6 4"' if l in DASHED else ""
            color = COLORS.get(l, "#000")
            out.append(f'<polyline fill="none" stroke="{color}" stroke-width="2"{dash} points="'
                       + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
            for x, y in pts:
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{color}"/>')
    # legend
    lx, ly = left0, top + ph + 62
    for i, l in enumerate(labels):
        x = lx + (i % 5) * 180
        y = ly + (i // 5) * 18
        dash = ' stroke-dasharray="6 4"' if l in DASHED else ""
        out.append(f'<line x1="{x}" y1="{y - 4}" x2="{x + 24}" y2="{y - 4}" '
                   f'stroke="{COLORS.get(l, "#000")}" stroke-width="2"{dash}/>')
        out.append(f'<text x="{x + 30}" y="{y}">{l}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# ------------------------------------------------------------------ report


def final_report(args):
    rows, dbc, idle, mem, idle_queries = [], [], None, {}, None
    with open(args.raw) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            r = json.loads(line)
            mode = r.get("mode")
            if mode == "load" and r["label"] == "idle-queries":
                idle_queries = r
            elif mode == "load" and not r["label"].startswith("requests-"):
                rows.append(r)
            elif mode == "load":
                mem.setdefault("runs", []).append(r)
            elif mode == "db":
                dbc.append(r)
            elif mode == "idle":
                idle = r
            elif mode == "mem":
                mem[r["label"]] = r
    levels = [int(x) for x in args.levels.split()]
    table = median_rows(rows)
    labels = [l for l in ORDER if any((l, c) in table for c in levels)]
    lines = []
    say = lines.append

    say(f"vireod benchmark: {args.info}")
    say("")
    say(HEADER + f"{'vs_thr':>8}{'vs_epoll':>9}{'spread':>8}")
    csv_rows = []
    for l in labels:
        for c in levels:
            r = table.get((l, c))
            if r is None:
                continue
            vs_thr = vs_epoll = None
            if l in REFS:
                thr, ep = REFS[l]
                vs_thr = ratio(r["rps"], table.get((thr, c), {}).get("rps"))
                vs_epoll = ratio(r["rps"], table.get((ep, c), {}).get("rps"))
            spread = (r["rps_max"] - r["rps_min"]) / r["rps"] * 100 if r["rps"] else 0
            say(row_text(r) + f"{fmt_ratio(vs_thr):>8}{fmt_ratio(vs_epoll):>9}"
                + (f"{spread:>7.0f}%" if r["rounds"] > 1 else f"{'-':>8}"))
            csv_rows.append({
                "scenario": l, "conc": c, "rounds": r["rounds"], "rps": round(r["rps"], 1),
                "rps_min": round(r["rps_min"], 1), "rps_max": round(r["rps_max"], 1),
                "p50_us": r["p50_us"], "p90_us": r["p90_us"], "p99_us": r["p99_us"],
                "p999_us": r["p999_us"], "max_us": r["max_us"], "errors": r["errors_all"],
                "err_connect": r["err_connect"], "err_reset": r["err_reset"],
                "err_timeout": r["err_timeout"], "err_unexpected": r["err_unexpected"],
                "err_empty": r["err_empty"], "srv_rss_mb": round(r["srv_rss_kb"] / 1024, 1),
                "srv_threads": r["srv_threads"], "srv_fds": r["srv_fds"],
                "srv_cpu_pct": r["srv_cpu"],
                "srv_us_per_req": "" if cpu_us(r) is None else round(cpu_us(r), 2),
                "srv_us_per_req_min": round(r["cpu_us_min"], 2) if "cpu_us_min" in r else "",
                "srv_us_per_req_max": round(r["cpu_us_max"], 2) if "cpu_us_max" in r else "",
                "lg_cpu_pct": r["lg_cpu"],
                "other_cpu_pct": r["other_cpu"], "listen_overflows": r["lovf"],
                "vs_ref_threads": "" if vs_thr is None else round(vs_thr, 3),
                "vs_ref_epoll": "" if vs_epoll is None else round(vs_epoll, 3),
            })
        say("")
    say("columns: latencies from connect() to EOF; err = connect errors + resets + timeouts +")
    say("unexpected/empty replies; rss/thr = server's peak RSS and threads while measuring;")
    say("srv%/lg%/oth% = CPU of server, load generator and the rest of the machine (100 = one")
    say("CPU; oth% well above 0 means a disturbed step); cpu_us = server CPU (utime + stime)")
    say("per completed request, median over the rounds; lovf = kernel ListenOverflows;")
    say("vs_thr/vs_epoll = req/s over the reference serving the same bytes at the same level.")
    # The bare clients: the target's reference runs the SELECT alone as an
    # escaped literal (the one-connection client of before, less its ping);
    # the prepared one runs it as vireod does, the ping one as vireod did.
    dbq = dbq_prepared = None
    for label in ("ref_dbclient_select", "ref_dbclient_prepared", "ref_dbclient_ping"):
        runs = sorted((r for r in dbc if r["label"] == label), key=lambda r: r["qps"])
        if not runs:
            continue
        d = runs[(len(runs) - 1) // 2]
        if label == "ref_dbclient_select":
            dbq = d["qps"]
        if label == "ref_dbclient_prepared":
            dbq_prepared = d["qps"]
        say("")
        say(db_text(d))
        csv_rows.append({"scenario": label, "conc": 1, "rounds": len(runs),
                         "rps": round(d["qps"], 1), "rps_min": round(runs[0]["qps"], 1),
                         "rps_max": round(runs[-1]["qps"], 1), "p50_us": d["p50_us"],
                         "p99_us": d["p99_us"], "p999_us": d["p999_us"], "max_us": d["max_us"],
                         "errors": d["errors"]})

    # ---------------------------------------------------------- targets
    targets = []

    def check(name, ok, detail):
        status = "SKIP" if ok is None else ("PASS" if ok else "FAIL")
        targets.append({"target": name, "result": status, "detail": detail})

    def rps(l, c):
        return table.get((l, c), {}).get("rps")

    def cpu(l, c):
        r = table.get((l, c))
        return None if r is None else cpu_us(r)

    for c in (16, 64):
        x = ratio(rps("small", c), rps("ref_epoll", c))
        check(f"small file >= 0.8x ref_epoll at c={c}", None if x is None else x >= 0.8, fmt_x(x))
    # CPU per request does not depend on which side of the exchange runs out
    # of CPU first, so it shows what vireod costs where req/s cannot.
    cpu_ratios = {c: ratio(cpu("small", c), cpu("ref_epoll", c)) for c in (16, 64)}
    measured = {c: x for c, x in cpu_ratios.items() if x is not None}
    check("file store CPU per request <= 1.2x ref_epoll at c=16 and c=64",
          None if len(measured) < 2 else all(x <= 1.2 for x in measured.values()),
          ", ".join(f"c={c}: {fmt_x(x)} ({cpu('small', c):.1f} vs {cpu('ref_epoll', c):.1f} us)"
                    if x is not None else f"c={c}: not measured" for c, x in cpu_ratios.items()))
    x = ratio(rps("access", 64), rps("small", 64))
    if x is not None:
        cpus = (f", CPU per request {cpu('access', 64):.1f} vs {cpu('small', 64):.1f} us"
                if cpu("access", 64) and cpu("small", 64) else "")
        check("access log costs <= 10% of the file store's req/s at c=64", x >= 0.9,
              f"{x:.3f}x ({rps('access', 64):.0f} vs {rps('small', 64):.0f} req/s{cpus})")
    r64 = table.get(("small", 64))
    check("small file: p99 <= 5 ms at c=64", None if r64 is None else r64["p99_us"] <= 5000,
          "not measured" if r64 is None else f"{r64['p99_us'] / 1000:.1f} ms")
    for c in (16, 64):
        x = ratio(rps("rdap", c), rps("small", c))
        if x is not None:
            r = table[("rdap", c)]
            check(f"RDAP with keep-alive >= 1.0x WHOIS at c={c}", x >= 1.0,
                  f"{x:.2f}x ({r['rps']:.0f} req/s, p99 {r['p99_us'] / 1000:.1f} ms)")
    for c in (16, 64):
        x = ratio(rps("rdap", c), rps("nginx", c))
        if x is not None:
            check(f"RDAP >= 0.95x nginx serving the same bytes at c={c}", x >= 0.95, f"{x:.2f}x")
    for what, row, ref, goal in (("keep-alive", "rdaps", "nginxs", 1.0),
                                 ("a full handshake per request", "rdaps_close", "nginxs_close",
                                  0.9)):
        for c in (16, 64):
            x = ratio(rps(row, c), rps(ref, c))
            if x is None:
                continue
            a, b = table[(row, c)], table[(ref, c)]
            cpus = (f", CPU per request {cpu(row, c):.0f} vs {cpu(ref, c):.0f} us"
                    if cpu(row, c) and cpu(ref, c) else "")
            check(f"RDAP over HTTPS, {what}: >= {goal}x nginx at c={c}", x >= goal,
                  f"{x:.2f}x ({a['rps']:.0f} vs {b['rps']:.0f} req/s, p99 "
                  f"{a['p99_us'] / 1000:.1f} vs {b['p99_us'] / 1000:.1f} ms{cpus})")
    resumed = ", ".join(f"c={c}: {fmt_ratio(ratio(rps('rdaps_resume', c), rps('nginxs_resume', c)))}x"
                        for c in levels if rps("rdaps_resume", c) and rps("nginxs_resume", c))
    if resumed:
        targets.append({"target": "RDAP over HTTPS, sessions resumed, vs nginx (report)",
                        "result": "INFO", "detail": resumed})
    small_levels = [c for c in levels if ("small", c) in table]
    if small_levels:
        errs = {c: table[("small", c)]["errors_all"] for c in small_levels}
        check("small file: no errors at any level", all(v == 0 for v in errs.values()),
              ", ".join(f"c={c}: {v}" for c, v in errs.items()))
    else:
        check("small file: no errors at any level", None, "not measured")
    r256 = table.get(("small", 256))
    check("small file: p99.9 <= 50 ms at c=256", None if r256 is None else r256["p999_us"] <= 50000,
          "not measured" if r256 is None else f"{r256['p999_us'] / 1000:.1f} ms")
    say_epoll = ", ".join(f"c={c}: {fmt_ratio(ratio(rps('small', c), rps('ref_epoll', c)))}x"
                          for c in levels if rps("small", c))
    targets.append({"target": "small file vs ref_epoll (report)", "result": "INFO",
                    "detail": say_epoll or "-"})
    for c in levels:
        x = ratio(rps("big", c), rps("small", c))
        if x is not None:
            check(f"10,000 domains >= 0.5x small file at c={c}", x >= 0.5, f"{x:.2f}x")
    if dbq and any(("db", c) in table for c in levels):
        per = {c: table[("db", c)]["rps"] / dbq for c in levels if ("db", c) in table}
        best_c = max(per, key=per.get)
        check("database, one connection >= 0.8x bare client, SELECT alone (best level)",
              per[best_c] >= 0.8,
              f"{per[best_c]:.2f}x at c={best_c} ("
              + ", ".join(f"c={c}: {v:.2f}x" for c, v in per.items()) + ")")
    else:
        check("database, one connection >= 0.8x bare client, SELECT alone (best level)", None,
              "not measured")
    if dbq_prepared and any(("db", c) in table for c in levels):
        targets.append({"target": "database, one connection vs bare client, prepared (report)",
                        "result": "INFO", "detail": ", ".join(
                            f"c={c}: {table[('db', c)]['rps'] / dbq_prepared:.2f}x"
                            for c in levels if ("db", c) in table)})
    db4_levels = [c for c in (16, 64, 256) if ("db4", c) in table]
    if db4_levels:
        targets.append({"target": "database, 4 connections vs one (report)", "result": "INFO",
                        "detail": ", ".join(
                            f"c={c}: {table[('db4', c)]['rps']:.0f} req/s p99 "
                            f"{table[('db4', c)]['p99_us'] / 1000:.1f} ms vs "
                            f"{rps('db', c) or 0:.0f} req/s" for c in db4_levels)})
    r = table.get(("db4", 64))
    check("database, 4 connections: p99 <= 10 ms at c=64",
          None if r is None else r["p99_us"] <= 10000,
          "not measured" if r is None else f"{r['p99_us'] / 1000:.1f} ms")
    r = table.get(("dbcache", 64))
    x = ratio(r["rps"] if r else None, dbq)
    check("record cache >= 3x bare client, SELECT alone, at c=64",
          None if x is None else x >= 3,
          fmt_x(x) if r is None else f"{fmt_x(x)} ({r['rps']:.0f} req/s)")
    check("record cache: p99 <= 5 ms at c=64", None if r is None else r["p99_us"] <= 5000,
          "not measured" if r is None else f"{r['p99_us'] / 1000:.1f} ms")
    if dbq and any(("dbcache", c) in table for c in levels):
        targets.append({"target": "record cache vs bare client, SELECT alone (report)",
                        "result": "INFO", "detail": ", ".join(
                            f"c={c}: {table[('dbcache', c)]['rps'] / dbq:.2f}x"
                            for c in levels if ("dbcache", c) in table)})
    if idle:
        mib = idle["srv_rss_kb"] / 1024
        ok = mib <= 64 and idle["connected"] == args.idle and idle["dropped"] == 0
        check(f"RSS <= 64 MiB with {args.idle} idle clients", ok,
              f"{mib:.1f} MiB peak (from {idle['rss_before_kb'] / 1024:.1f}), "
              f"{idle['connected']} connected, {idle['dropped']} dropped")
        check(f"thread count unchanged with {args.idle} idle clients",
              idle["srv_threads"] <= idle["threads_before"],
              f"{idle['threads_before']} -> {idle['srv_threads']}")
    else:
        check(f"RSS <= 64 MiB with {args.idle} idle clients", None, "not measured")
    if idle_queries:
        q = idle_queries
        check(f"beside {args.idle} idle clients: p99 <= 5 ms at c=16",
              q["p99_us"] <= 5000 and q["errors"] == 0,
              f"{q['p99_us'] / 1000:.1f} ms, {q['rps']:.0f} req/s, {q['errors']} errors")
    if "before" in mem and "after" in mem:
        b, m, a = mem["before"], mem.get("middle", mem["before"]), mem["after"]
        growth = a["rss_kb"] - b["rss_kb"]
        # Noise: the allocator keeps a few pages more or less from run to run.
        allowed = max(1024, b["rss_kb"] * 0.02)
        run_errors = sum(r["errors"] for r in mem.get("runs", []))
        ok = growth <= allowed and a["fds"] <= b["fds"] and a["threads"] <= b["threads"]
        check(f"no growth after {args.growth} requests", ok,
              f"RSS {b['rss_kb']} -> {m['rss_kb']} -> {a['rss_kb']} kB ({growth:+d} kB, "
              f"allowed {allowed:.0f}), fds {b['fds']} -> {a['fds']}, threads {b['threads']} -> "
              f"{a['threads']}, request errors {run_errors}")
    else:
        check(f"no growth after {args.growth} requests", None, "not measured")

    say("")
    say("targets (pinned, 2 CPUs):")
    for t in targets:
        say(f"  {t['result']:<5} {t['target']}: {t['detail']}")
    if mem or idle:
        say("")
        say("memory samples:")
        if idle:
            say(f"  idle: {idle['connected']} connections held; server RSS "
                f"{idle['rss_before_kb']} -> {idle['srv_rss_kb']} kB, threads "
                f"{idle['threads_before']} -> {idle['srv_threads']}, fds {idle['fds_before']} -> "
                f"{idle['srv_fds']}")
        for k in ("start", "after-idle", "before", "middle", "after"):
            if k in mem:
                say(f"  {k:<11} RSS {mem[k]['rss_kb']:>7} kB  threads {mem[k]['threads']:>4}  "
                    f"fds {mem[k]['fds']:>4}")
        for r in mem.get("runs", []):
            say(f"  {r['label']}: {r['rps']:.0f} req/s, {r['errors']} errors, peak RSS "
                f"{r['srv_rss_kb']} kB, peak threads {r['srv_threads']}")

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(text)
    fields = ["scenario", "conc", "rounds", "rps", "rps_min", "rps_max", "p50_us", "p90_us",
              "p99_us", "p999_us", "max_us", "errors", "err_connect", "err_reset", "err_timeout",
              "err_unexpected", "err_empty", "srv_rss_mb", "srv_threads", "srv_fds", "srv_cpu_pct",
              "srv_us_per_req", "srv_us_per_req_min", "srv_us_per_req_max", "lg_cpu_pct", "other_cpu_pct", "listen_overflows", "vs_ref_threads", "vs_ref_epoll"]
    with open(os.path.join(args.out, "latest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in csv_rows:
            w.writerow(r)
    with open(os.path.join(args.out, "targets.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["target", "result", "detail"])
        w.writeheader()
        for t in targets:
            w.writerow(t)
    with open(os.path.join(args.out, "memory.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["sample", "rss_kb", "threads", "fds"])
        if idle:
            w.writerow(["idle-before", idle["rss_before_kb"], idle["threads_before"], idle["fds_before"]])
            w.writerow([f"idle-{idle['connected']}-peak", idle["srv_rss_kb"], idle["srv_threads"],
                        idle["srv_fds"]])
        for k in ("start", "after-idle", "before", "middle", "after"):
            if k in mem:
                w.writerow([k, mem[k]["rss_kb"], mem[k]["threads"], mem[k]["fds"]])
    if labels:
        svg_plot(table, levels, labels, f"vireod vs references - {args.info}",
                 os.path.join(args.out, "plot.svg"), dbq)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", action="store_true")
    ap.add_argument("--line")
    ap.add_argument("--raw")
    ap.add_argument("--out")
    ap.add_argument("--info", default="")
    ap.add_argument("--levels", default="1 16 64 256")
    ap.add_argument("--growth", type=int, default=200000)
    ap.add_argument("--idle", type=int, default=1000)
    args = ap.parse_args()
    if args.header:
        print(HEADER)
        return 0
    if args.line:
        r = json.loads(args.line)
        print(db_text(r) if r.get("mode") == "db" else row_text(r), flush=True)
        return 0
    if args.raw and args.out:
        return final_report(args)
    ap.error("nothing to do")


if __name__ == "__main__":
    sys.exit(main())
