// Looks names up with a real RDAP client library against RDAP servers and
// prints, as one JSON object, what the library made of each answer.
//
//   node read_rdap.mjs <rdapper|node-rdap> (<base URL> <name>...)...
//
// Each base URL (http:// or https://) is a server; the names after it are
// asked of it, in order.
// {"client": ..., "outside": [URLs it tried beyond the server], "results": [
//   {"base": <its server's URL, as given>, "name": <as given>,
//    "outcome": "found" | "not found" | "error",
//    "requests": <how many it sent>, "error": <the library's message>,
//    "httpStatus": <the status its message names>, "errorCode", "retryAfterMs"
//    (rdapper's), "ldhName", "unicodeName", "handle", "registration",
//    "lastChanged", "expiration",
//    "contacts": {<role>: {"name", "email", "organization", "country",
//                          "countryCode", "phone", "redacted", "redactedFields"}},
//    "nameservers": [...], "status": [...], "registrar": {...}, "dnssec": {...},
//    "redactions": [<names>], "port43": ...}, ...]}
//
// Both libraries find a server through IANA's bootstrap file; here every
// top-level domain maps to the server being asked, and every request is
// checked before it leaves: anything outside that server is refused and
// listed, so a lookup never reaches another machine. A library that throws
// on an answer is an "error" with its message; the caller decides whether
// that was right.
import { lookup } from "rdapper";
import { domain as nodeRdapDomain } from "node-rdap";
import { dnsCache } from "node-rdap/dist/tsc/cache/dns.js";
import { domainToASCII } from "node:url";

const [client, ...rest] = process.argv.slice(2);
const servers = [];
for (const arg of rest) {
  if (/^https?:\/\//.test(arg)) {
    servers.push({ given: arg, base: arg.endsWith("/") ? arg : `${arg}/`, names: [] });
  } else if (servers.length > 0) {
    servers.at(-1).names.push(arg);
  } else {
    servers.push(null);
  }
}
if (!["rdapper", "node-rdap"].includes(client) || servers.length === 0 || servers.includes(null)) {
  process.stderr.write("usage: read_rdap.mjs <rdapper|node-rdap> (<base URL> <name>...)...\n");
  process.exit(2);
}

// The server being asked, and IANA's file as if it served every top-level
// domain of its names.
let baseUrl;
let bootstrap;

const outside = [];
let requests = 0;
const realFetch = globalThis.fetch;
const guardedFetch = async (input, init) => {
  const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  requests += 1;
  if (!url.startsWith(baseUrl)) {
    outside.push(url);
    throw new Error(`refused: ${url} is not below ${baseUrl}`);
  }
  return realFetch(input, init);
};
globalThis.fetch = guardedFetch;

// rdapper: its normalised record, as a caller of lookup() sees it.
async function readWithRdapper(name) {
  // It takes LDH input only (a U-label is "invalid_input"): a caller gives
  // it the A-label, as here.
  const result = await lookup(domainToASCII(name) || name, {
    rdapOnly: true,
    customBootstrapData: bootstrap,
    customFetch: guardedFetch,
    timeoutMs: 5000,
  });
  if (!result.ok) {
    const status = /\bRDAP (\d{3})\b/.exec(result.error ?? "");
    return {
      outcome: "error",
      error: result.error,
      httpStatus: status ? Number(status[1]) : undefined,
      errorCode: result.errorCode,
      retryAfterMs: result.retryAfterMs,
    };
  }
  const record = result.record;
  if (!record.isRegistered) return { outcome: "not found" };
  const contacts = {};
  for (const contact of record.contacts ?? []) {
    contacts[contact.type] = {
      name: contact.name,
      email: contact.email,
      organization: contact.organization,
      country: contact.country,
      countryCode: contact.countryCode,
      phone: contact.phone,
      redacted: contact.redacted ?? false,
      redactedFields: contact.redactedFields ?? [],
    };
  }
  return {
    outcome: "found",
    ldhName: record.punycodeName,
    unicodeName: record.unicodeName,
    registration: record.creationDate,
    lastChanged: record.updatedDate,
    expiration: record.expirationDate,
    contacts,
    nameservers: (record.nameservers ?? []).map((ns) => ns.host),
    status: (record.statuses ?? []).map((s) => s.status),
    registrar: record.registrar ?? null,
    dnssec: record.dnssec ?? null,
    redactions: (record.redactions ?? []).map((r) => r.name),
    port43: record.whoisServer,
  };
}

// node-rdap hands back the RDAP object as it declares it (its types.d.ts:
// events, entities with vCard property tuples, nameservers, status): this
// reads those members as a caller of domain() would.
function vcardFields(vcardArray) {
  const fields = {};
  const properties = Array.isArray(vcardArray) ? vcardArray[1] : [];
  for (const [property, params, , value] of properties ?? []) {
    if (property === "fn") fields.name = value;
    if (property === "email") fields.email = value;
    if (property === "org") fields.organization = value;
    if (property === "tel" && params?.type !== "fax") fields.phone = value;
    if (property === "adr") {
      fields.country = value?.[6];
      fields.countryCode = params?.cc;
    }
  }
  return fields;
}

async function readWithNodeRdap(name) {
  let json;
  try {
    json = await nodeRdapDomain(name);
  } catch (error) {
    // It says what the server answered in its message alone; 404 is its
    // "not registered".
    const status = / status (\d{3})\b/.exec(error.message);
    const httpStatus = status ? Number(status[1]) : undefined;
    const outcome = httpStatus === 404 ? "not found" : "error";
    return { outcome, error: error.message, httpStatus };
  }
  const events = {};
  for (const event of json.events ?? []) events[event.eventAction] = event.eventDate;
  const contacts = {};
  let registrar = null;
  for (const entity of json.entities ?? []) {
    const fields = { handle: entity.handle, ...vcardFields(entity.vcardArray) };
    for (const role of entity.roles ?? []) contacts[role] = fields;
    if ((entity.roles ?? []).includes("registrar")) {
      const ianaId = (entity.publicIds ?? []).find((id) => /iana registrar id/i.test(id.type));
      registrar = { name: fields.name, ianaId: ianaId?.identifier, handle: entity.handle };
    }
  }
  return {
    outcome: "found",
    ldhName: json.ldhName,
    unicodeName: json.unicodeName,
    handle: json.handle,
    registration: events["registration"],
    lastChanged: events["last changed"],
    expiration: events["expiration"],
    contacts,
    nameservers: (json.nameservers ?? []).map((ns) => ns.ldhName),
    status: json.status ?? [],
    registrar,
    dnssec: json.secureDNS ?? null,
    redactions: (json.redacted ?? []).map((r) => r.name?.type ?? r.name?.description),
    port43: json.port43,
  };
}

const read = client === "rdapper" ? readWithRdapper : readWithNodeRdap;
const results = [];
for (const server of servers) {
  baseUrl = server.base;
  const topLevelDomains = new Set(server.names.map((name) => domainToASCII(name).split(".").pop()));
  bootstrap = {
    version: "1.0",
    publication: "2024-01-01T00:00:00Z",
    services: [[[...topLevelDomains], [baseUrl]]],
  };
  // node-rdap keeps IANA's file in this cache and reads it first.
  dnsCache.flush();
  await dnsCache.set(bootstrap);
  for (const name of server.names) {
    let result;
    requests = 0;
    try {
      result = await read(name);
    } catch (error) {
      // Neither library should throw out of its lookup: say so.
      result = { outcome: "error", error: `thrown: ${error?.stack ?? error}` };
    }
    results.push({ base: server.given, name, requests, ...result });
  }
}
process.stdout.write(`${JSON.stringify({ client, outside, results })}\n`);
