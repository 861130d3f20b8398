// Status bodies, the way the API server words them.

const REASONS = {
  400: 'BadRequest', 401: 'Unauthorized', 403: 'Forbidden', 404: 'NotFound', 405: 'MethodNotAllowed',
  406: 'NotAcceptable', 409: 'Conflict', 410: 'Expired', 413: 'RequestEntityTooLarge', 415: 'UnsupportedMediaType',
  422: 'Invalid', 429: 'TooManyRequests', 500: 'InternalError', 503: 'ServiceUnavailable', 504: 'Timeout',
};

const MESSAGES = {
  401: 'Unauthorized', 403: 'forbidden', 404: 'the server could not find the requested resource',
  410: 'too old resource version', 429: 'Too many requests, please try again later.',
  500: 'Internal error occurred: injected fault', 503: 'the server is currently unable to handle the request',
};

export class ApiError extends Error {
  constructor(code, message, reason, details) {
    super(message || MESSAGES[code] || REASONS[code] || 'error');
    this.code = code;
    this.reason = reason || REASONS[code] || '';
    this.details = details;
  }

  body() {
    return failure(this.code, this.message, this.reason, this.details);
  }
}

export function failure(code, message, reason, details) {
  const s = { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message: message || MESSAGES[code] || '', reason: reason || REASONS[code] || '', code };
  if (details) s.details = details;
  return s;
}

export function success(details) {
  return { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success', ...(details ? { details } : {}) };
}

// "pods" for the core group, "deployments.apps" otherwise.
export function qualified(kind) {
  return kind.group ? `${kind.plural}.${kind.group}` : kind.plural;
}

export function notFound(kind, name) {
  return new ApiError(404, `${qualified(kind)} "${name}" not found`, 'NotFound', { name, ...(kind.group ? { group: kind.group } : {}), kind: kind.plural });
}

export function alreadyExists(kind, name) {
  return new ApiError(409, `${qualified(kind)} "${name}" already exists`, 'AlreadyExists', { name, ...(kind.group ? { group: kind.group } : {}), kind: kind.plural });
}

export function conflict(kind, name) {
  return new ApiError(409, `Operation cannot be fulfilled on ${qualified(kind)} "${name}": the object has been modified; please apply your changes to the latest version and try again`,
    'Conflict', { name, ...(kind.group ? { group: kind.group } : {}), kind: kind.plural });
}

export function invalid(kind, name, message) {
  return new ApiError(422, `${kind.kind} "${name}" is invalid: ${message}`, 'Invalid', { name, ...(kind.group ? { group: kind.group } : {}), kind: kind.kind });
}

export function reasonFor(code) {
  return REASONS[code] || '';
}
