// Every address outside the machine that the front-end shows or opens, in one
// place. Tests map them to local stand-ins through the relay; add new ones here.
export const DOWNLOADS_URL = 'https://zephranox.dev/download';
export const CHANGELOG_URL = 'https://zephranox.dev/docs/changelog';
// The security operator's public chart repository.
export const TRIVY_CHART_REPO_URL = 'https://aquasecurity.github.io/helm-charts/';
