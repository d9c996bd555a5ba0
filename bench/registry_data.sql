-- Rows for bench/registry.sh, made by the server itself (MariaDB's
-- SEQUENCE engine), @rows domains: names spread evenly over the 676
-- two-letter prefixes ('ab' holds @rows / 676 of them), each with a whois
-- row and an rdap_domain row, two name servers of 10,000 hosts (two
-- addresses each), a DS record for every fourth, one of 100 registrars.
-- Run in a database made by db/schema.sql and db/rdap.sql, @rows set.
SET @hosts = 10000;
SET unique_checks = 0;
SET foreign_key_checks = 0;

INSERT INTO whois (domain_name, created, updated, expire, rname, rorg, rstreet1, rcity, rzip,
                   rcountry, rphone, remail, aname, acity, acountry, aemail, tname, tcountry,
                   temail)
SELECT CONCAT(CHAR(97 + seq % 26), CHAR(97 + (seq DIV 26) % 26), LPAD(seq, 7, '0'), '.example'),
       '2009-03-14 10:22:31', '2024-02-01 08:15:00', '2027-03-14 10:22:31',
       CONCAT('Registrant ', seq), 'Example Registrations Ltd', CONCAT(seq, ' Sample Street'),
       'London', 'EC1A 1BB', 'GB', '+44.2071234567', CONCAT('r', seq, '@example.net'),
       'Admin Example', 'London', 'GB', 'admin@example.net', 'Tech Example', 'GB',
       'tech@example.net'
FROM seq_1_to_1000000 WHERE seq <= @rows;

INSERT INTO rdap_domain (domain_name, handle, status, registrar_handle, delegation_signed)
SELECT CONCAT(CHAR(97 + seq % 26), CHAR(97 + (seq DIV 26) % 26), LPAD(seq, 7, '0'), '.example'),
       CONCAT('D', seq, '-EXAMPLE'), 'clientTransferProhibited serverDeleteProhibited',
       CONCAT('R-', seq % 100), seq % 4 = 0
FROM seq_1_to_1000000 WHERE seq <= @rows;

INSERT INTO rdap_domain_host (domain_name, position, ldh_name)
SELECT CONCAT(CHAR(97 + s.seq % 26), CHAR(97 + (s.seq DIV 26) % 26), LPAD(s.seq, 7, '0'),
              '.example'),
       p.seq, CONCAT('ns', (s.seq * p.seq * 7) % @hosts, '.hosting',
                     (s.seq * p.seq * 7) % @hosts % 37, '.example')
FROM seq_1_to_1000000 s JOIN seq_1_to_2 p WHERE s.seq <= @rows;

INSERT INTO rdap_host (ldh_name, handle, status)
SELECT CONCAT('ns', h, '.hosting', h % 37, '.example'), CONCAT('H', h, '-EXAMPLE'), 'linked'
FROM (SELECT seq - 1 AS h FROM seq_1_to_10000) hosts;

INSERT INTO rdap_host_address (ldh_name, address)
SELECT CONCAT('ns', h, '.hosting', h % 37, '.example'),
       CONCAT('198.51.', h DIV 250, '.', h % 250 + 1)
FROM (SELECT seq - 1 AS h FROM seq_1_to_10000) hosts
UNION ALL
SELECT CONCAT('ns', h, '.hosting', h % 37, '.example'), CONCAT('2001:db8::', LOWER(HEX(h + 1)))
FROM (SELECT seq - 1 AS h FROM seq_1_to_10000) hosts;

INSERT INTO rdap_ds (domain_name, key_tag, algorithm, digest_type, digest)
SELECT CONCAT(CHAR(97 + seq % 26), CHAR(97 + (seq DIV 26) % 26), LPAD(seq, 7, '0'), '.example'),
       seq % 65536, 13, 2, SHA2(seq, 256)
FROM seq_1_to_1000000 WHERE seq <= @rows AND seq % 4 = 0;

INSERT INTO rdap_registrar (handle, name, iana_id, url, rdap_url, whois_server, abuse_email,
                            abuse_phone)
SELECT CONCAT('R-', seq - 1), CONCAT('Example Registrar ', seq - 1), 1000 + seq,
       'https://registrar.example', 'https://rdap.registrar.example/', 'whois.registrar.example',
       'abuse@registrar.example', '+1.5555551234'
FROM seq_1_to_100;

ANALYZE TABLE whois, rdap_domain, rdap_domain_host, rdap_host, rdap_host_address, rdap_ds,
  rdap_registrar;
