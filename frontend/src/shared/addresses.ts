// Every address outside the machine that the front-end shows or opens, in one
// place. Tests map them to local stand-ins through the relay; add new ones here.
export const DOWNLOADS_URL = 'https://zephranox.dev/download';
export const CHANGELOG_URL = 'https://zephranox.dev/docs/changelog';
// The product's demo videos, shown by the "Watch Demo" buttons.
export const MONITORING_DEMO_URL = 'https://zephranox.dev/demos/monitoring';
export const COST_DEMO_URL = 'https://zephranox.dev/demos/cost';
// OpenCost's chart repository and its installation guide.
export const OPENCOST_CHART_REPOSITORY_URL = 'https://opencost.github.io/opencost-helm-chart';
export const OPENCOST_INSTALL_GUIDE_URL = 'https://www.opencost.io/docs/installation/install';
