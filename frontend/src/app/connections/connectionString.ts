// The page's own reading of MongoDB connection strings, so that a string can be
// edited field by field with immediate messages. It is advisory: the back end
// applies its own acceptance test when a string is saved, and a string this
// reader refuses can still be tested and saved as text.

export type ConnectionScheme = 'mongodb' | 'mongodb+srv';

export interface ConnectionHost {
  hostname: string;
  port: string;
}

export interface ConnectionOption {
  key: string;
  value: string;
  /** The option as written in the string it was read from; dropped once it is edited. */
  raw?: string;
}

export interface ConnectionFields {
  scheme: ConnectionScheme;
  hosts: ConnectionHost[];
  database: string;
  authentication: boolean;
  username: string;
  password: string;
  passwordPresent: boolean;
  options: ConnectionOption[];
}

export const defaultConnectionUri = 'mongodb://localhost:27017';

export const MAX_CONNECTION_STRING_LENGTH = 65536;

/** Options the manual editor shows as fields of their own (compared in lower case). */
export const dedicatedOptionKeys: readonly string[] = [
  'authsource',
  'authmechanism',
  'tls',
  'ssl',
  'replicaset',
  'directconnection',
  'readpreference',
];

export const GENERAL_STRING_MESSAGE =
  'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.';
export const HOST_SYNTAX_MESSAGE = 'This host syntax is available in Connection string mode.';
export const HOSTNAME_MESSAGE = 'Enter a hostname or IPv4/IPv6 address for each server.';
export const PORT_MESSAGE = 'Ports must be whole numbers between 1 and 65535.';
export const SRV_MESSAGE = 'DNS SRV requires one DNS hostname and no port; DNS supplies the servers and ports.';
export const USERNAME_MESSAGE = 'Enter the authentication user name.';
export const OPTION_NAME_MESSAGE = 'Each connection option needs a name without spaces, & or =.';
export const SRV_DIRECT_MESSAGE = 'Direct connection is not available with DNS SRV.';

/** A string the manual editor cannot represent, with the message to show. */
export class ConnectionStringError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ConnectionStringError';
  }
}

/** Standard URI-component encoding, with ! ' ( ) * escaped as well. */
export function encodeUriPart(text: string): string {
  return encodeURIComponent(text).replace(/[!'()*]/g, (character) => `%${character.charCodeAt(0).toString(16).toUpperCase()}`);
}

/** Standard URI-component decoding; a malformed escape is the general error. */
export function decodeUriPart(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new ConnectionStringError(GENERAL_STRING_MESSAGE);
  }
}

const SHAPE = /^(mongodb|mongodb\+srv):\/\/([^/?]+)(?:\/([^?]*))?(?:\?(.*))?$/s;
const BRACKETED_HOST = /^\[([^\]]*)\](?::(\d+))?$/;
const PLAIN_HOST = /^([^:]*)(?::(\d+))?$/;

function parseHost(text: string): ConnectionHost {
  // An encoded "/" names a Unix-domain socket, which the fields cannot hold.
  if (text.toLowerCase().includes('%2f')) throw new ConnectionStringError(HOST_SYNTAX_MESSAGE);
  const match = BRACKETED_HOST.exec(text) ?? PLAIN_HOST.exec(text);
  if (!match) throw new ConnectionStringError(HOST_SYNTAX_MESSAGE);
  return { hostname: match[1], port: match[2] ?? '' };
}

function parseOption(item: string): ConnectionOption {
  const equals = item.indexOf('=');
  if (equals <= 0) throw new ConnectionStringError(GENERAL_STRING_MESSAGE);
  return {
    key: decodeUriPart(item.slice(0, equals)),
    value: decodeUriPart(item.slice(equals + 1)),
    raw: item,
  };
}

/** Reads a connection string into fields; throws `ConnectionStringError` with the message to show. */
export function parseConnectionFields(text: string): ConnectionFields {
  const trimmed = text.trim();
  if (trimmed.length > MAX_CONNECTION_STRING_LENGTH || /[\s#]/.test(trimmed)) {
    throw new ConnectionStringError(GENERAL_STRING_MESSAGE);
  }
  const shape = SHAPE.exec(trimmed);
  if (!shape) throw new ConnectionStringError(GENERAL_STRING_MESSAGE);
  const [, scheme, authority, path, query] = shape;

  let hostPart = authority;
  let authentication = false;
  let username = '';
  let password = '';
  let passwordPresent = false;
  const at = authority.lastIndexOf('@');
  if (at >= 0) {
    const userInfo = authority.slice(0, at);
    if (userInfo.includes('@')) throw new ConnectionStringError(GENERAL_STRING_MESSAGE);
    hostPart = authority.slice(at + 1);
    authentication = true;
    const colon = userInfo.indexOf(':');
    username = decodeUriPart(colon >= 0 ? userInfo.slice(0, colon) : userInfo);
    if (colon >= 0) {
      passwordPresent = true;
      password = decodeUriPart(userInfo.slice(colon + 1));
    }
  }

  const hosts = hostPart.split(',').map(parseHost);
  const options = query ? query.split('&').map(parseOption) : [];
  const fields: ConnectionFields = {
    scheme: scheme as ConnectionScheme,
    hosts,
    database: path ? decodeUriPart(path) : '',
    authentication,
    username,
    password,
    passwordPresent,
    options,
  };
  const message = checkConnectionFields(fields);
  if (message) throw new ConnectionStringError(message);
  return fields;
}

function optionMatches(key: string, name: string): boolean {
  const wanted = name.toLowerCase();
  const actual = key.toLowerCase();
  return actual === wanted || (wanted === 'tls' && actual === 'ssl');
}

/** The first matching option's value ("tls" also finds "ssl"), or empty text. */
export function connectionOptionValue(fields: ConnectionFields, name: string): string {
  return fields.options.find((option) => optionMatches(option.key, name))?.value ?? '';
}

/** A copy whose matching options are replaced by one {name, value} at the end (none for an empty value). */
export function withConnectionOption(fields: ConnectionFields, name: string, value: string): ConnectionFields {
  const options = fields.options.filter((option) => !optionMatches(option.key, name));
  if (value !== '') options.push({ key: name, value });
  return { ...fields, options };
}

/** The message of the first check the fields fail, or empty text. */
export function checkConnectionFields(fields: ConnectionFields): string {
  if (fields.hosts.length === 0 || fields.hosts.some((host) => !host.hostname || /[\s/@?#,[\]%]/.test(host.hostname))) {
    return HOSTNAME_MESSAGE;
  }
  const badPort = (port: string) => {
    if (port === '') return false;
    if (!/^\d+$/.test(port)) return true;
    const number = Number(port);
    return number < 1 || number > 65535;
  };
  if (fields.hosts.some((host) => badPort(host.port))) return PORT_MESSAGE;
  const srv = fields.scheme === 'mongodb+srv';
  if (srv && (fields.hosts.length !== 1 || fields.hosts[0].port !== '' || fields.hosts[0].hostname.includes(':'))) {
    return SRV_MESSAGE;
  }
  if (fields.authentication && fields.username === '') return USERNAME_MESSAGE;
  if (fields.options.some((option) => option.key === '' || /[\s&=]/.test(option.key))) return OPTION_NAME_MESSAGE;
  if (srv && connectionOptionValue(fields, 'directConnection') === 'true') return SRV_DIRECT_MESSAGE;
  return '';
}

/** Writes the fields as a connection string; throws `ConnectionStringError` when a check fails. */
export function buildConnectionUri(fields: ConnectionFields): string {
  const message = checkConnectionFields(fields);
  if (message) throw new ConnectionStringError(message);
  let text = `${fields.scheme}://`;
  if (fields.authentication) {
    text += encodeUriPart(fields.username);
    if (fields.passwordPresent || fields.password !== '') text += `:${encodeUriPart(fields.password)}`;
    text += '@';
  }
  text += fields.hosts
    .map((host) => {
      const name = host.hostname.includes(':') ? `[${host.hostname}]` : host.hostname;
      return host.port === '' ? name : `${name}:${host.port}`;
    })
    .join(',');
  if (fields.database !== '' || fields.options.length > 0) text += `/${encodeUriPart(fields.database)}`;
  if (fields.options.length > 0) {
    text += `?${fields.options
      .map((option) => option.raw ?? `${encodeUriPart(option.key)}=${encodeUriPart(option.value)}`)
      .join('&')}`;
  }
  return text;
}
