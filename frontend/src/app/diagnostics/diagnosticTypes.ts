// What the page reports to the diagnostics log: the kinds of event and the
// error types named as they are. Below the command types, which carry them.
export type DiagnosticEvent = 'frontend-error' | 'unhandled-rejection' | 'raw-typed-json' | 'documents';

export const errorTypes = [
  'Error',
  'TypeError',
  'RangeError',
  'ReferenceError',
  'SyntaxError',
  'URIError',
  'EvalError',
  'AggregateError',
] as const;
export type ErrorType = (typeof errorTypes)[number];
