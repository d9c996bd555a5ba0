-- Optional tables beside `whois`, for what a registry's RDAP answer holds
-- beyond the 46 columns: a domain's handle (ROID), EPP status, sponsoring
-- registrar and DNSSEC state, its name servers with their glue, its DS
-- records, and the registrars. vireod reads them when they are there (and
-- the user it logs in as may read them), each on its own: a database
-- without them works as before. It looks them up at each connection; a
-- table added later is used from the next reconnection on.
--
-- Names are stored as whois.domain_name is: lower case, compared byte for
-- byte (utf8mb4_bin), in the IDN form of the whois row (a domain's rows
-- carry its domain_name exactly as the whois row has it). A registry
-- usually fills them with views over its own tables (see docs/operations.md,
-- "The registry's tables"); views keep the indexes of the tables beneath them,
-- and every lookup and search below needs those indexes.
--
--   mariadb whois < db/rdap.sql

-- A domain's registry data; one row per domain, keyed as whois.
CREATE TABLE IF NOT EXISTS rdap_domain (
  domain_name       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  handle            VARCHAR(255) NULL,   -- the registry's ROID, e.g. 'D12345-EXAMPLE'
  status            VARCHAR(1000) NULL,  -- EPP status values separated by spaces
  registrar_handle  VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL,
  delegation_signed TINYINT NOT NULL DEFAULT 0,  -- 1: DNSSEC-signed delegation
  PRIMARY KEY (domain_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Name servers (EPP host objects).
CREATE TABLE IF NOT EXISTS rdap_host (
  ldh_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  handle   VARCHAR(255) NULL,
  status   VARCHAR(1000) NULL,
  PRIMARY KEY (ldh_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A name server's addresses (glue), one a row: IPv4 dotted, IPv6 in
-- RFC 5952 form (lower case, zeros compressed: '2001:db8::1').
CREATE TABLE IF NOT EXISTS rdap_host_address (
  ldh_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  address  VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  PRIMARY KEY (ldh_name, address),
  KEY rdap_host_address_by_address (address, ldh_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A domain's name servers, in order of position.
CREATE TABLE IF NOT EXISTS rdap_domain_host (
  domain_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  position    INT UNSIGNED NOT NULL,
  ldh_name    VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (domain_name, position),
  KEY rdap_domain_host_by_host (ldh_name, domain_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Registrars. `name` is matched without regard to letter case (its
-- collation); entities?fn= needs its index.
CREATE TABLE IF NOT EXISTS rdap_registrar (
  handle       VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  name         VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  iana_id      INT UNSIGNED NULL,
  url          VARCHAR(255) NULL,
  rdap_url     VARCHAR(255) NULL,
  whois_server VARCHAR(255) NULL,
  abuse_email  VARCHAR(255) NULL,
  abuse_phone  VARCHAR(64) NULL,
  PRIMARY KEY (handle),
  KEY rdap_registrar_by_name (name, handle)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- DS records of signed delegations (RFC 4034, 5.1).
CREATE TABLE IF NOT EXISTS rdap_ds (
  domain_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  key_tag     SMALLINT UNSIGNED NOT NULL,
  algorithm   TINYINT UNSIGNED NOT NULL,
  digest_type TINYINT UNSIGNED NOT NULL,
  digest      VARCHAR(255) CHARACTER SET ascii NOT NULL,  -- hexadecimal
  PRIMARY KEY (domain_name, key_tag, algorithm, digest_type, digest)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
