// A lenient tokenizer of query-expression text, only for completion and for
// spotting date shortcuts: it never refuses text (the back end parses), and it
// knows comments only so that completion stays quiet inside them.

export type QueryTokenKind = 'string' | 'comment' | 'regex' | 'punct' | 'word';

export interface QueryToken {
  from: number;
  /** End offset, exclusive. */
  to: number;
  kind: QueryTokenKind;
  /** Unescaped content for strings, the character for punctuation, the characters for words, empty otherwise. */
  text: string;
  quote?: '"' | "'";
  closed?: boolean;
}

/** Completion runs on every edit, so the scan is bounded. */
export const MAX_QUERY_TOKENS = 10_000;

const enum Char {
  Tab = 9,
  LineFeed = 10,
  CarriageReturn = 13,
  Space = 32,
  DoubleQuote = 34,
  SingleQuote = 39,
  OpenParen = 40,
  CloseParen = 41,
  Star = 42,
  Comma = 44,
  Slash = 47,
  Colon = 58,
  OpenBracket = 91,
  Backslash = 92,
  CloseBracket = 93,
  OpenBrace = 123,
  CloseBrace = 125,
}

const whitespace = /\s/;

function isWhitespace(code: number): boolean {
  if (code === Char.Space || (code >= Char.Tab && code <= Char.CarriageReturn)) return true;
  return code > 127 && whitespace.test(String.fromCharCode(code));
}

function isPunct(code: number): boolean {
  return (
    code === Char.OpenBrace ||
    code === Char.CloseBrace ||
    code === Char.OpenBracket ||
    code === Char.CloseBracket ||
    code === Char.OpenParen ||
    code === Char.CloseParen ||
    code === Char.Colon ||
    code === Char.Comma
  );
}

function isAsciiLetter(code: number): boolean {
  return (code >= 65 && code <= 90) || (code >= 97 && code <= 122);
}

const escapes: Record<string, string> = {
  '\\': '\\',
  "'": "'",
  '"': '"',
  n: '\n',
  r: '\r',
  t: '\t',
  b: '\b',
  f: '\f',
};

/** Replaces the simple backslash escapes; any other sequence (such as \u) stays as written. */
export function unescapeQueryString(text: string): string {
  if (!text.includes('\\')) return text;
  return text.replace(/\\([\s\S])/g, (sequence, character: string) => escapes[character] ?? sequence);
}

/** The text as a quoted string of the query language, in the given quote. */
export function quoteQueryString(text: string, quote: '"' | "'" = '"'): string {
  let body = '';
  for (const character of text) {
    switch (character) {
      case '\\':
        body += '\\\\';
        break;
      case '\n':
        body += '\\n';
        break;
      case '\r':
        body += '\\r';
        break;
      case '\t':
        body += '\\t';
        break;
      case '\b':
        body += '\\b';
        break;
      case '\f':
        body += '\\f';
        break;
      default:
        body += character === quote ? `\\${quote}` : character;
    }
  }
  return quote + body + quote;
}

/**
 * The tokens of the text, at most 10,000; with `until`, the scan stops before
 * the first token that starts at or after that offset.
 */
export function tokenizeQueryText(text: string, until = Infinity): QueryToken[] {
  const tokens: QueryToken[] = [];
  const length = text.length;
  let at = 0;
  while (at < length && tokens.length < MAX_QUERY_TOKENS) {
    const code = text.charCodeAt(at);
    if (isWhitespace(code)) {
      at++;
      continue;
    }
    if (at >= until) break;
    const from = at;
    if (code === Char.DoubleQuote || code === Char.SingleQuote) {
      at++;
      let closed = false;
      while (at < length) {
        const inner = text.charCodeAt(at);
        if (inner === Char.Backslash) at += 2;
        else if (inner === code) {
          closed = true;
          break;
        } else at++;
      }
      const end = Math.min(at, length);
      at = closed ? end + 1 : length;
      tokens.push({
        from,
        to: at,
        kind: 'string',
        text: unescapeQueryString(text.slice(from + 1, end)),
        quote: code === Char.DoubleQuote ? '"' : "'",
        closed,
      });
      continue;
    }
    if (code === Char.Slash) {
      const next = text.charCodeAt(at + 1);
      if (next === Char.Slash) {
        at += 2;
        while (at < length) {
          const inner = text.charCodeAt(at);
          if (inner === Char.LineFeed || inner === Char.CarriageReturn) break;
          at++;
        }
        tokens.push({ from, to: at, kind: 'comment', text: '' });
        continue;
      }
      if (next === Char.Star) {
        const close = text.indexOf('*/', at + 2);
        at = close < 0 ? length : close + 2;
        tokens.push({ from, to: at, kind: 'comment', text: '' });
        continue;
      }
      at++;
      let inClass = false;
      while (at < length) {
        const inner = text.charCodeAt(at);
        if (inner === Char.Backslash) {
          at += 2;
          continue;
        }
        if (inClass) {
          if (inner === Char.CloseBracket) inClass = false;
        } else if (inner === Char.OpenBracket) inClass = true;
        else if (inner === Char.Slash) break;
        at++;
      }
      if (at < length) {
        at++;
        while (at < length && isAsciiLetter(text.charCodeAt(at))) at++;
      } else at = length;
      tokens.push({ from, to: at, kind: 'regex', text: '' });
      continue;
    }
    if (isPunct(code)) {
      at++;
      tokens.push({ from, to: at, kind: 'punct', text: text[from] });
      continue;
    }
    at++;
    while (at < length) {
      const inner = text.charCodeAt(at);
      if (isWhitespace(inner) || isPunct(inner) || inner === Char.DoubleQuote || inner === Char.SingleQuote) break;
      at++;
    }
    tokens.push({ from, to: at, kind: 'word', text: text.slice(from, at) });
  }
  return tokens;
}

/** Whether the text uses a relative date shortcut such as #today, which must resolve when the query runs. */
export function usesDateShortcut(text: string): boolean {
  return tokenizeQueryText(text).some((token) => token.kind === 'word' && token.text.startsWith('#'));
}
