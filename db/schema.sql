-- The registration table the WHOIS service reads. The service reads the 46
-- columns below, in this order, by domain_name, and never writes.
-- Text columns are returned to clients as they are; dates are shown in the
-- server's own text form.
--
-- Store names lower-cased, as queries are (vireod lower-cases every query
-- before it looks it up). domain_name compares byte for byte (utf8mb4_bin):
-- a collation that ignores accents or case, or treats all four-byte
-- characters alike, would match bucher.example to bücher.example. vireod
-- takes only a row whose lower-cased name is the query itself in any case,
-- but with a binary collation the index finds exactly that row.
CREATE TABLE IF NOT EXISTS whois (
  id          INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  domain_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  created     DATETIME NULL,
  updated     DATETIME NULL,
  expire      DATETIME NULL,
  -- registrant
  rname       VARCHAR(255) NULL,
  rgender     VARCHAR(16)  NULL,
  rorg        VARCHAR(255) NULL,
  rstreet1    VARCHAR(255) NULL,
  rstreet2    VARCHAR(255) NULL,
  rcity       VARCHAR(128) NULL,
  rstate      VARCHAR(128) NULL,
  rzip        VARCHAR(32)  NULL,
  rcountry    VARCHAR(64)  NULL,
  rphone      VARCHAR(64)  NULL,
  rphoneext   VARCHAR(16)  NULL,
  rfax        VARCHAR(64)  NULL,
  rfaxext     VARCHAR(16)  NULL,
  remail      VARCHAR(255) NULL,
  -- admin contact
  aname       VARCHAR(255) NULL,
  agender     VARCHAR(16)  NULL,
  aorg        VARCHAR(255) NULL,
  astreet1    VARCHAR(255) NULL,
  astreet2    VARCHAR(255) NULL,
  acity       VARCHAR(128) NULL,
  astate      VARCHAR(128) NULL,
  azip        VARCHAR(32)  NULL,
  acountry    VARCHAR(64)  NULL,
  aphone      VARCHAR(64)  NULL,
  aphoneext   VARCHAR(16)  NULL,
  afax        VARCHAR(64)  NULL,
  afaxext     VARCHAR(16)  NULL,
  aemail      VARCHAR(255) NULL,
  -- tech contact
  tname       VARCHAR(255) NULL,
  tgender     VARCHAR(16)  NULL,
  torg        VARCHAR(255) NULL,
  tstreet1    VARCHAR(255) NULL,
  tstreet2    VARCHAR(255) NULL,
  tcity       VARCHAR(128) NULL,
  tstate      VARCHAR(128) NULL,
  tzip        VARCHAR(32)  NULL,
  tcountry    VARCHAR(64)  NULL,
  tphone      VARCHAR(64)  NULL,
  tphoneext   VARCHAR(16)  NULL,
  tfax        VARCHAR(64)  NULL,
  tfaxext     VARCHAR(16)  NULL,
  temail      VARCHAR(255) NULL,
  KEY idx_whois_domain_name (domain_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
