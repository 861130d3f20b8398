// Every address outside the machine that the front-end shows or opens, in one
// place. Tests map them to local stand-ins through the relay; add new ones here.
export const DOWNLOADS_URL = 'https://zephranox.dev/download';
export const CHANGELOG_URL = 'https://zephranox.dev/docs/changelog';
// The public directory of provider logos ("<provider>.svg").
export const PROVIDER_LOGO_BASE_URL = 'https://models.zephranox.dev/logos';
