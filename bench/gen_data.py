#!/usr/bin/env python3
"""Generates the benchmark's data sets (deterministic, seeded).

    gen_data.py OUTDIR [--domains 10000] [--rows 100000]

Writes into OUTDIR:
  small.domains   5 domain sections for the small configuration file
  big.domains     --domains domain sections (the large configuration file)
  db.sql          --rows rows for the `whois` table, in batched INSERTs
  small.queries   the small file's domains
  big.queries     every big-file domain once, shuffled (some in upper case:
                  the server lower-cases queries)
  db.queries      20,000 names picked at random from the table's rows
  dbzipf.queries  100,000 queries over 20,000 of the rows, Zipf-distributed (s = 1.1)
  notfound.queries names that are in no store

The configuration files themselves are written by run.sh, which adds the
[Daemon] section for each server it starts.
"""
import argparse
import os
import random

FIRST = ["Maria", "Jonas", "Akira", "Chen", "Fatima", "Lars", "Ines", "Omar", "Priya", "Tomas"]
LAST = ["Schmidt", "Weber", "Tanaka", "Li", "Haddad", "Nilsson", "Costa", "Farouk", "Rao", "Novak"]
CITIES = [("Berlin", "BE", "DE"), ("Lyon", "ARA", "FR"), ("Osaka", "27", "JP"),
          ("Porto", "13", "PT"), ("Austin", "TX", "US"), ("Leeds", "WYK", "GB")]
TLDS = ["com", "net", "org", "de", "io"]


def contact(rng, prefix, domain):
    """One contact's fields, keyed by the configuration-file key names."""
    city, state, country = rng.choice(CITIES)
    name = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
    phone = f"+{rng.randint(1, 99)}.{rng.randint(100000000, 999999999)}"
    city_key = "arCity" if prefix == "a" else f"{prefix}City"
    return [
        (f"{prefix}Name", name),
        (f"{prefix}Gender", rng.choice(["F", "M", ""])),
        (f"{prefix}Org", f"{domain.split('.')[0].title()} Holdings Ltd"),
        (f"{prefix}Street1", f"{rng.randint(1, 999)} Example Street"),
        (f"{prefix}Street2", rng.choice(["", "Suite 100", "Building B"])),
        (city_key, city),
        (f"{prefix}State", state),
        (f"{prefix}Zip", f"{rng.randint(10000, 99999)}"),
        (f"{prefix}Country", country),
        (f"{prefix}Phone", phone),
        (f"{prefix}PhoneExt", rng.choice(["", "12"])),
        (f"{prefix}Fax", rng.choice(["", phone])),
        (f"{prefix}FaxExt", ""),
        (f"{prefix}Email", f"{prefix}contact@{domain}"),
    ]


def dates(rng):
    year = rng.randint(1995, 2020)
    created = f"{year}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d} 10:00:00"
    updated = f"{year + 3}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d} 08:15:00"
    expire = f"{year + 10}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d} 10:00:00"
    return created, updated, expire


def section(rng, domain):
    created, updated, expire = dates(rng)
    lines = [f"[{domain}]", f"Created = {created}", f"Updated = {updated}", f"Expire = {expire}"]
    for prefix in "rat":
        lines += [f"{k} = {v}" for k, v in contact(rng, prefix, domain) if v]
    lines += [f"ns{i} = ns{i}.{domain}" for i in (1, 2)]
    return "\n".join(lines) + "\n\n"


def sql_text(value):
    if value == "":
        return "NULL"
    return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def db_row(rng, domain):
    created, updated, expire = dates(rng)
    values = [domain, created, updated, expire]
    for prefix in "rat":
        values += [v for _, v in contact(rng, prefix, domain)]
    return "(" + ",".join(sql_text(v) for v in values) + ")"


COLUMNS = ("domain_name,created,updated,expire,"
           "rname,rgender,rorg,rstreet1,rstreet2,rcity,rstate,rzip,rcountry,"
           "rphone,rphoneext,rfax,rfaxext,remail,"
           "aname,agender,aorg,astreet1,astreet2,acity,astate,azip,acountry,"
           "aphone,aphoneext,afax,afaxext,aemail,"
           "tname,tgender,torg,tstreet1,tstreet2,tcity,tstate,tzip,tcountry,"
           "tphone,tphoneext,tfax,tfaxext,temail")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--domains", type=int, default=10000)
    ap.add_argument("--rows", type=int, default=100000)
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = random.Random(20240601)
    out = lambda name: open(os.path.join(args.outdir, name), "w", encoding="utf-8")

    small = [f"small-{i}.example" for i in range(5)]
    with out("small.domains") as f:
        for d in small:
            f.write(section(rng, d))
    with out("small.queries") as f:
        f.write("\n".join(small) + "\n")

    big = [f"file-{i:05d}.{TLDS[i % len(TLDS)]}" for i in range(args.domains)]
    with out("big.domains") as f:
        for d in big:
            f.write(section(rng, d))
    order = big[:]
    rng.shuffle(order)
    with out("big.queries") as f:
        for i, d in enumerate(order):
            f.write((d.upper() if i % 4 == 0 else d) + "\n")

    rows = [f"db-{i:06d}.{TLDS[i % len(TLDS)]}" for i in range(args.rows)]
    with out("db.sql") as f:
        f.write("SET autocommit=0;\n")
        for start in range(0, len(rows), 1000):
            batch = rows[start:start + 1000]
            f.write(f"INSERT INTO whois ({COLUMNS}) VALUES\n")
            f.write(",\n".join(db_row(rng, d) for d in batch) + ";\n")
        f.write("COMMIT;\nANALYZE TABLE whois;\n")
    with out("db.queries") as f:
        for _ in range(20000):
            f.write(rng.choice(rows) + "\n")

    # A popular-names load: 20,000 names, each drawn with the weight of its
    # rank under a Zipf distribution (s = 1.1), as a cache would meet them.
    popular = rng.sample(rows, 20000)
    weights = [1 / (rank ** 1.1) for rank in range(1, len(popular) + 1)]
    with out("dbzipf.queries") as f:
        for name in rng.choices(popular, weights=weights, k=100000):
            f.write(name + "\n")

    with out("notfound.queries") as f:
        for i in range(1000):
            f.write(f"missing-{i:04d}.{TLDS[i % len(TLDS)]}\n")


if __name__ == "__main__":
    main()
