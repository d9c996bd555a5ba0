-- A few sample registrations for trying the service against a database:
--   mariadb whois < db/schema.sql && mariadb whois < db/sample.sql
INSERT INTO whois (domain_name, created, updated, expire,
  rname, rgender, rorg, rstreet1, rstreet2, rcity, rstate, rzip, rcountry,
  rphone, rphoneext, rfax, rfaxext, remail,
  aname, agender, aorg, astreet1, astreet2, acity, astate, azip, acountry,
  aphone, aphoneext, afax, afaxext, aemail,
  tname, tgender, torg, tstreet1, tstreet2, tcity, tstate, tzip, tcountry,
  tphone, tphoneext, tfax, tfaxext, temail)
VALUES
('example-registry-test.com', '2009-03-14 10:22:31', '2024-02-01 08:15:00', '2026-03-14 10:22:31',
  'Maria Schmidt-Oliveira', 'F', 'Example Registry Test GmbH', 'Hauptstraße 12', 'Gebäude B', 'Berlin', 'Berlin', '10115', 'DE',
  '+49.3012345678', NULL, '+49.3012345679', NULL, 'maria@example-registry-test.com',
  'Jonas Weber', 'M', 'Example Registry Test GmbH', 'Hauptstraße 12', NULL, 'Berlin', 'Berlin', '10115', 'DE',
  '+49.3012345670', '12', NULL, NULL, 'admin@example-registry-test.com',
  'Hostmaster', NULL, 'Example Hosting AG', 'Rechenzentrum 1', NULL, 'Frankfurt am Main', 'Hessen', '60311', 'DE',
  '+49.6912345678', NULL, NULL, NULL, 'hostmaster@example-hosting.test'),
('example.net', '1995-08-14 04:00:00', '2023-08-14 07:01:31', '2027-08-13 04:00:00',
  'Network Example Ltd', NULL, 'Network Example Ltd', '1 Sample Road', NULL, 'London', NULL, 'EC1A 1BB', 'GB',
  '+44.2071234567', NULL, NULL, NULL, 'domains@example.net',
  'Admin Example', NULL, 'Network Example Ltd', '1 Sample Road', NULL, 'London', NULL, 'EC1A 1BB', 'GB',
  '+44.2071234567', NULL, NULL, NULL, 'admin@example.net',
  'Tech Example', NULL, 'Network Example Ltd', '1 Sample Road', NULL, 'London', NULL, 'EC1A 1BB', 'GB',
  '+44.2071234568', NULL, NULL, NULL, 'tech@example.net');
