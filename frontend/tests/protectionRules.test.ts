import { describe, expect, it } from 'vitest';
import {
  findCoveringAllowance,
  formatRemaining,
  isProtectionKnown,
  isTargetProtected,
  isWriteProtectedError,
  parseRuleText,
  ruleLineMessage,
  rulesToText,
  scopeCovers,
  scopeLabel,
  type ProtectionStatus,
} from '../src/app/protection/rules';
import { normalizeConnectionColor } from '../src/app/kit/connectionColors';
import { CommandError } from '../src/app/bridge';

const status: ProtectionStatus = {
  protections: {
    whole: { connection: true, databases: [], databasePatterns: [] },
    named: { connection: false, databases: ['sales'], databasePatterns: [] },
    pattern: { connection: false, databases: [], databasePatterns: ['^prod_'] },
    empty: { connection: false, databases: [], databasePatterns: [] },
  },
  allowances: [
    { id: 'a1', scope: { id: 'named', database: 'sales', collection: null }, expiresAt: 10_000 },
    { id: 'a2', scope: { id: 'named', database: null, collection: null }, expiresAt: 20_000 },
    { id: 'a3', scope: { id: 'named', database: 'sales', collection: 'orders' }, expiresAt: 20_000 },
    { id: 'a4', scope: { id: 'whole', database: null, collection: null }, expiresAt: 5_000 },
  ],
  databaseMatches: [
    { id: 'pattern', database: 'prod_eu', protected: true },
    { id: 'pattern', database: 'dev', protected: false },
  ],
};

describe('rule text', () => {
  it('turns rules into lines and back', () => {
    const protection = { connection: false, databases: ['a', 'b c'], databasePatterns: ['^prod_', ' '] };
    expect(rulesToText(protection)).toBe('a\nb c\n/^prod_/\n/ /');
    expect(parseRuleText(rulesToText(protection))).toEqual({
      databases: protection.databases,
      databasePatterns: protection.databasePatterns,
    });
    expect(rulesToText(undefined)).toBe('');
  });

  it('skips empty lines, keeps names untrimmed and drops a carriage return before a line feed', () => {
    expect(parseRuleText('\r\n orders \r\n\n/x/\r\n')).toEqual({ databases: [' orders '], databasePatterns: ['x'] });
    expect(parseRuleText('')).toEqual({ databases: [], databasePatterns: [] });
  });

  it.each([
    ['orders\n\n/^prod_/\n/x', 4],
    ['//', 1],
    ['a\nprod/x/', 2],
    ['/', 1],
  ])('fails as a whole for %j on line %i', (text, line) => {
    expect(() => parseRuleText(text)).toThrowError(ruleLineMessage(line));
  });

  it('writes the line message exactly', () => {
    expect(ruleLineMessage(4)).toBe(
      'Database rule on line 4: enclose a non-empty regex in /…/. Put flags inside the expression, for example /(?i)^production$/.',
    );
  });
});

describe('known and protected targets', () => {
  // [scope, known, protected]
  it.each([
    [{ id: 'unknown' }, true, false],
    [{ id: 'unknown', database: 'x' }, true, false],
    [{ id: 'empty' }, true, false],
    [{ id: 'whole' }, true, true],
    [{ id: 'whole', database: 'any', collection: 'c' }, true, true],
    [{ id: 'named' }, true, true],
    [{ id: 'named', database: 'sales' }, true, true],
    [{ id: 'named', database: 'other' }, true, false],
    [{ id: 'pattern' }, true, true],
    [{ id: 'pattern', database: 'prod_eu' }, true, true],
    [{ id: 'pattern', database: 'dev' }, true, false],
    [{ id: 'pattern', database: 'not_asked_yet' }, false, true],
    [{ id: 'pattern', database: null, collection: null }, true, true],
  ])('%j: known %s, protected %s', (scope, known, protectedTarget) => {
    expect(isProtectionKnown(status, scope)).toBe(known);
    expect(isTargetProtected(status, scope)).toBe(protectedTarget);
  });
});

describe('allowances', () => {
  it.each([
    [{ id: 'named', database: 'sales', collection: 'orders' }, 0, 'a2'],
    [{ id: 'named', database: 'sales', collection: 'orders' }, 19_999, 'a2'],
    [{ id: 'named', database: 'sales' }, 0, 'a2'],
    [{ id: 'named', database: 'sales' }, 20_000, undefined],
    [{ id: 'whole', database: 'x' }, 4_999, 'a4'],
    [{ id: 'whole', database: 'x' }, 5_000, undefined],
    [{ id: 'pattern' }, 0, undefined],
  ])('%j at %i is covered by %s', (scope, now, id) => {
    expect(findCoveringAllowance(status, scope, now)?.id).toBe(id);
  });

  it('covers by id, then by each part the allowance names', () => {
    expect(scopeCovers({ id: 'a' }, { id: 'a', database: 'd', collection: 'c' })).toBe(true);
    expect(scopeCovers({ id: 'a', database: 'd' }, { id: 'a', database: 'd', collection: 'c' })).toBe(true);
    expect(scopeCovers({ id: 'a', database: 'd', collection: 'c' }, { id: 'a', database: 'd' })).toBe(false);
    expect(scopeCovers({ id: 'a', database: 'd' }, { id: 'a' })).toBe(false);
    expect(scopeCovers({ id: 'a' }, { id: 'b' })).toBe(false);
  });

  it.each([
    [65_000, '1:05'],
    [400, '0:01'],
    [0, '0:00'],
    [-5_000, '0:00'],
    [1_800_000, '30:00'],
    [245_000, '4:05'],
  ])('%i ms remaining reads %s', (left, text) => {
    expect(formatRemaining(1_000_000 + left, 1_000_000)).toBe(text);
  });

  it.each([
    [{ id: 'a', database: 'sales', collection: 'orders' }, 'sales.orders'],
    [{ id: 'a', database: 'sales', collection: null }, 'Database: sales'],
    [{ id: 'a', database: null }, 'Entire connection'],
  ])('labels %j as %s', (scope, label) => {
    expect(scopeLabel(scope)).toBe(label);
  });
});

describe('write-protection refusals', () => {
  it.each([
    ['WRITE_PROTECTED: Write protected.', true],
    [new CommandError('WRITE_PROTECTED: Write protection settings are unavailable.'), true],
    [new Error('save failed: WRITE_PROTECTED: x'), true],
    ['This scope is not write protected.', false],
    [undefined, false],
  ])('%s → %s', (error, expected) => {
    expect(isWriteProtectedError(error)).toBe(expected);
  });
});

describe('normalizeConnectionColor', () => {
  it.each([
    ['#A371DB', '#a371db'],
    ['#2f9d72', '#2f9d72'],
    ['a371db', undefined],
    ['#a371d', undefined],
    ['#a371dbb', undefined],
    [' #a371db', undefined],
    ['red', undefined],
    ['', undefined],
    [null, undefined],
    [0, undefined],
  ])('%j → %s', (value, expected) => {
    expect(normalizeConnectionColor(value)).toBe(expected);
  });
});
