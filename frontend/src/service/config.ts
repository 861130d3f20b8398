export const SERVICE_BASE_URL = 'http://localhost:4688/api/v1';
export const SERVICE_SOCKET_BASE_URL = 'ws://localhost:4688/api/v1';
