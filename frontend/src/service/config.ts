export const SERVICE_BASE_URL = 'http://127.0.0.1:4688/api/v1';
export const SERVICE_SOCKET_BASE_URL = 'ws://127.0.0.1:4688/api/v1';
