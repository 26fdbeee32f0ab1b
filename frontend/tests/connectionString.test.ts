import { describe, expect, it } from 'vitest';
import {
  buildConnectionUri,
  checkConnectionFields,
  connectionOptionValue,
  encodeUriPart,
  parseConnectionFields,
  withConnectionOption,
  type ConnectionFields,
} from '../src/app/connections/connectionString';

const fields = (overrides: Partial<ConnectionFields> = {}): ConnectionFields => ({
  scheme: 'mongodb',
  hosts: [{ hostname: 'localhost', port: '27017' }],
  database: '',
  authentication: false,
  username: '',
  password: '',
  passwordPresent: false,
  options: [],
  ...overrides,
});

const failure = (run: () => unknown): string => {
  try {
    run();
  } catch (error) {
    return (error as Error).message;
  }
  return '';
};

describe('parseConnectionFields', () => {
  it('reads every part of a full string', () => {
    expect(parseConnectionFields('  mongodb://ad%3Amin:p%40ss@[::1]:27018,db2/sales%20eu?replicaSet=rs0&appName=a+b  ')).toEqual({
      scheme: 'mongodb',
      hosts: [
        { hostname: '::1', port: '27018' },
        { hostname: 'db2', port: '' },
      ],
      database: 'sales eu',
      authentication: true,
      username: 'ad:min',
      password: 'p@ss',
      passwordPresent: true,
      options: [
        { key: 'replicaSet', value: 'rs0', raw: 'replicaSet=rs0' },
        { key: 'appName', value: 'a+b', raw: 'appName=a+b' },
      ],
    });
  });

  it.each([
    [
      'too long',
      `mongodb://h/${'a'.repeat(65536)}`,
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'inner white space',
      'mongodb://h /db',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'a "#"',
      'mongodb://h/db#x',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'an upper-case scheme',
      'MONGODB://h',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'no authority',
      'mongodb:///db',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'a second "@" in the user information',
      'mongodb://a@b@h',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'a malformed escape in the user',
      'mongodb://a%zz@h',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'a malformed escape in the path',
      'mongodb://h/%E0%A4',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'a malformed escape in an option',
      'mongodb://h/?a=%',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'an option without "="',
      'mongodb://h/?tls',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'an option starting with "="',
      'mongodb://h/?=1',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    [
      'an empty option item',
      'mongodb://h/?a=1&&b=2',
      'Enter a MongoDB connection string beginning mongodb:// or mongodb+srv:// with valid percent encoding.',
    ],
    ['a socket path', 'mongodb://%2Ftmp%2Fmongodb-27017.sock', 'This host syntax is available in Connection string mode.'],
    ['a lower-case socket path', 'mongodb://%2ftmp%2fm.sock/db', 'This host syntax is available in Connection string mode.'],
    ['a port that is not digits', 'mongodb://h:port', 'This host syntax is available in Connection string mode.'],
    ['an empty host', 'mongodb://a,,b', 'Enter a hostname or IPv4/IPv6 address for each server.'],
    ['a port out of range', 'mongodb://h:65536', 'Ports must be whole numbers between 1 and 65535.'],
    ['port zero', 'mongodb://h:0', 'Ports must be whole numbers between 1 and 65535.'],
    [
      'SRV with two servers',
      'mongodb+srv://a.example.com,b.example.com',
      'DNS SRV requires one DNS hostname and no port; DNS supplies the servers and ports.',
    ],
    [
      'SRV with a port',
      'mongodb+srv://a.example.com:27017',
      'DNS SRV requires one DNS hostname and no port; DNS supplies the servers and ports.',
    ],
    ['an empty user name', 'mongodb://:pw@h', 'Enter the authentication user name.'],
    [
      'SRV with a direct connection',
      'mongodb+srv://c.example.com/?directConnection=true',
      'Direct connection is not available with DNS SRV.',
    ],
  ])('refuses %s', (_, text, message) => {
    expect(failure(() => parseConnectionFields(text))).toBe(message);
  });

  it('keeps an empty password apart from no password', () => {
    expect(parseConnectionFields('mongodb://u:@h')).toMatchObject({ username: 'u', password: '', passwordPresent: true });
    expect(parseConnectionFields('mongodb://u@h')).toMatchObject({ username: 'u', password: '', passwordPresent: false });
  });
});

describe('checkConnectionFields', () => {
  // The first failing check wins, so each row breaks exactly one rule more than the next.
  it.each([
    [fields({ hosts: [] }), 'Enter a hostname or IPv4/IPv6 address for each server.'],
    [fields({ hosts: [{ hostname: 'a b', port: '' }] }), 'Enter a hostname or IPv4/IPv6 address for each server.'],
    [fields({ hosts: [{ hostname: 'h%', port: 'x' }] }), 'Enter a hostname or IPv4/IPv6 address for each server.'],
    [fields({ hosts: [{ hostname: 'h', port: '1e3' }] }), 'Ports must be whole numbers between 1 and 65535.'],
    [fields({ scheme: 'mongodb+srv', hosts: [{ hostname: 'h', port: '99999' }] }), 'Ports must be whole numbers between 1 and 65535.'],
    [
      fields({ scheme: 'mongodb+srv', hosts: [{ hostname: '::1', port: '' }] }),
      'DNS SRV requires one DNS hostname and no port; DNS supplies the servers and ports.',
    ],
    [
      fields({ scheme: 'mongodb+srv', hosts: [{ hostname: 'h', port: '' }], authentication: true }),
      'Enter the authentication user name.',
    ],
    [fields({ authentication: true, options: [{ key: 'a b', value: '' }] }), 'Enter the authentication user name.'],
    [fields({ options: [{ key: 'a=b', value: '1' }] }), 'Each connection option needs a name without spaces, & or =.'],
    [fields({ options: [{ key: '', value: '' }] }), 'Each connection option needs a name without spaces, & or =.'],
    [
      fields({
        scheme: 'mongodb+srv',
        hosts: [{ hostname: 'c.example.com', port: '' }],
        options: [{ key: 'DIRECTCONNECTION', value: 'true' }],
      }),
      'Direct connection is not available with DNS SRV.',
    ],
    [fields({ authentication: true, username: 'u', options: [{ key: 'directConnection', value: 'true' }] }), ''],
  ])('row %#', (input, message) => {
    expect(checkConnectionFields(input)).toBe(message);
  });
});

describe('buildConnectionUri', () => {
  const rebuild = (text: string, change: (parsed: ConnectionFields) => ConnectionFields = (same) => same) =>
    buildConnectionUri(change(parseConnectionFields(text)));

  it.each([
    [
      'keeps odd but valid option encodings when only the database changes',
      'mongodb://h/old?appName=my%2dapp&authMechanismProperties=SERVICE_NAME%3Amongo&x=a+b',
      (parsed: ConnectionFields) => ({ ...parsed, database: 'new db' }),
      'mongodb://h/new%20db?appName=my%2dapp&authMechanismProperties=SERVICE_NAME%3Amongo&x=a+b',
    ],
    [
      'moves TLS set over "ssl" to the end as "tls"',
      'mongodb://h/?ssl=false&appName=x',
      (parsed: ConnectionFields) => withConnectionOption(parsed, 'tls', 'true'),
      'mongodb://h/?appName=x&tls=true',
    ],
    [
      'encodes "@", ":" and "!" in credentials',
      'mongodb://h',
      (parsed: ConnectionFields) => ({ ...parsed, authentication: true, username: 'a@b:c', password: 'p!(x)*' }),
      'mongodb://a%40b%3Ac:p%21%28x%29%2A@h',
    ],
    ['keeps ":" for an empty password', 'mongodb://u:@h', undefined, 'mongodb://u:@h'],
    ['writes "/" before options without a database', 'mongodb://h?w=1', undefined, 'mongodb://h/?w=1'],
    ['writes an IPv6 literal back in brackets', 'mongodb://[fe80::1]:27017', undefined, 'mongodb://[fe80::1]:27017'],
    [
      're-encodes an edited option and keeps the untouched one',
      'mongodb://h/?a=%41&b=%42',
      (parsed: ConnectionFields) => ({
        ...parsed,
        options: [parsed.options[0], { key: 'b', value: 'x y&z' }],
      }),
      'mongodb://h/?a=%41&b=x%20y%26z',
    ],
    [
      'leaves credentials out while authentication is off',
      'mongodb://u:p@h/db',
      (parsed: ConnectionFields) => ({ ...parsed, authentication: false }),
      'mongodb://h/db',
    ],
  ])('%s', (_, text, change, expected) => {
    expect(rebuild(text, change)).toBe(expected);
  });

  it('refuses fields that fail a check, with its message', () => {
    expect(
      failure(() =>
        buildConnectionUri(
          fields({
            scheme: 'mongodb+srv',
            hosts: [
              { hostname: 'a.example.com', port: '' },
              { hostname: 'b.example.com', port: '' },
            ],
          }),
        ),
      ),
    ).toBe('DNS SRV requires one DNS hostname and no port; DNS supplies the servers and ports.');
    expect(failure(() => buildConnectionUri(fields({ options: [{ key: '', value: '' }] })))).toBe(
      'Each connection option needs a name without spaces, & or =.',
    );
  });

  it('encodes components with the reserved marks too', () => {
    expect(encodeUriPart("a b!'()*~-_.")).toBe('a%20b%21%27%28%29%2A~-_.');
  });
});

describe('connection options', () => {
  const parsed = parseConnectionFields('mongodb://h/?SSL=true&authSource=admin&authsource=other');

  it.each([
    ['tls', 'true'],
    ['TLS', 'true'],
    ['authSource', 'admin'],
    ['replicaSet', ''],
  ])('%s reads %j', (name, value) => {
    expect(connectionOptionValue(parsed, name)).toBe(value);
  });

  it('replaces every matching option, or only removes them for an empty value', () => {
    expect(withConnectionOption(parsed, 'authSource', 'db').options.map((option) => option.key)).toEqual(['SSL', 'authSource']);
    expect(withConnectionOption(parsed, 'tls', '').options.map((option) => option.key)).toEqual(['authSource', 'authsource']);
    expect(withConnectionOption(parsed, 'tls', 'false').options.at(-1)).toEqual({ key: 'tls', value: 'false' });
  });
});
