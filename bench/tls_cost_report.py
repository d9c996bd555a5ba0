#!/usr/bin/env python3
"""The report of bench/tls_cost.sh. Standard library only.

    tls_cost_report.py N VIREOD_CALLGRIND NGINX_CALLGRIND
                       VIREOD_PERF_CSV VIREOD_WRK NGINX_PERF_CSV NGINX_WRK
"""
import os
import re
import subprocess
import sys

# Inclusive costs that name the parts of a handshake, by server.
PARTS = {
    "vireod": [
        ("the TLS handshake (gnutls_handshake)", ["gnutls_handshake"]),
        ("X25519 key pair and shared secret", ["nettle_curve25519_mul_g", "nettle_curve25519_mul"]),
        ("secp256r1 key exchange (when chosen)", ["nettle_ecc_point_mul_g", "nettle_ecc_point_mul"]),
        ("ECDSA P-256 signature", ["nettle_ecdsa_sign"]),
        ("SHA-256/384 (self)", ["_nettle_sha256_compress", "_nettle_sha512_compress"]),
        ("zeroing secrets (gnutls_memset, explicit_bzero)", ["gnutls_memset", "__explicit_bzero_chk"]),
        ("GnuTLS session set-up and tear-down", ["gnutls_init", "gnutls_deinit"]),
    ],
    "nginx": [
        ("the TLS handshake (SSL_do_handshake)", ["SSL_do_handshake"]),
        ("X25519 key pair and shared secret", ["EVP_PKEY_keygen", "EVP_PKEY_derive"]),
        ("ECDSA P-256 signature", ["ECDSA_do_sign_ex"]),
        ("HKDF (EVP_KDF_derive)", ["EVP_KDF_derive"]),
        ("OpenSSL session set-up and tear-down", ["SSL_new", "SSL_free"]),
    ],
}


def annotate(path, inclusive):
    """{function: (instructions, library)} from callgrind_annotate."""
    out = subprocess.run(
        ["callgrind_annotate", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}",
         path], capture_output=True, text=True, check=False).stdout
    costs = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        what = m.group(2)
        lib = re.search(r"\[([^\]]+)\]\s*$", what)
        function = re.sub(r"\s*\[[^\]]+\]\s*$", "", what).split(":")[-1]
        costs.setdefault(function, (int(m.group(1).replace(",", "")),
                                    os.path.basename(lib.group(1)) if lib else "the program (or not placed)"))
    return costs


def total(path):
    for line in open(path):
        m = re.match(r"^(?:summary|totals):\s+(\d+)", line)
        if m:
            return int(m.group(1))
    return 0


def perf(csv_path, wrk_path):
    values = {}
    for line in open(csv_path):
        f = line.strip().split(",")
        if len(f) >= 3 and f[0] and not f[0].startswith("<"):
            try:
                values[f[2]] = float(f[0])
            except ValueError:
                pass
    text = open(wrk_path).read()
    m = re.search(r"(\d+) requests in", text)
    n = int(m.group(1)) if m else 0
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    return n, float(rps.group(1)) if rps else 0.0, values


def main():
    n = int(sys.argv[1])
    files = {"vireod": sys.argv[2], "nginx": sys.argv[3]}
    totals = {k: total(v) / n for k, v in files.items()}
    print("user-space instructions per request (callgrind, a new connection each):")
    for k, v in totals.items():
        print(f"  {k:<8}{v:>12,.0f}")
    print(f"  vireod / nginx: {totals['vireod'] / totals['nginx']:.2f}")
    for server, path in files.items():
        inclusive = annotate(path, True)
        print(f"\n{server}: the handshake's parts (inclusive, instructions per request)")
        for label, functions in PARTS[server]:
            found = [inclusive[f][0] for f in functions if f in inclusive]
            if found:
                value = sum(found) / n
                print(f"  {value:>10,.0f}  {100 * value / totals[server]:>5.1f}%  {label}")
        by_lib = {}
        for function, (ir, lib) in annotate(path, False).items():
            by_lib[lib] = by_lib.get(lib, 0) + ir
        print(f"{server}: self time by library")
        for lib, ir in sorted(by_lib.items(), key=lambda x: -x[1])[:10]:
            print(f"  {ir / n:>10,.0f}  {100 * ir / n / totals[server]:>5.1f}%  {lib}")
    print("\nunder wrk (Connection: close, c=16, pinned; moves with the machine's noise):")
    for server, (csv_path, wrk_path) in {"vireod": (sys.argv[4], sys.argv[5]),
                                         "nginx": (sys.argv[6], sys.argv[7])}.items():
        requests, rps, values = perf(csv_path, wrk_path)
        if requests == 0:
            print(f"  {server}: no requests")
            continue
        cpu = values.get("task-clock", 0) * 1000 / requests
        switches = values.get("context-switches", 0) / requests
        print(f"  {server:<8}{rps:>9.0f} req/s  {cpu:>6.0f} us CPU per request  "
              f"{switches:.2f} context switches per request")


if __name__ == "__main__":
    main()
