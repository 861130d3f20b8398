// The provisioning drawer's local answers: no request leaves the page.
export const IAC_TOOLS = [
  { name: 'Auto', description: 'Let Zephranox decide the best tool' },
  { name: 'Ansible', description: 'Configuration management' },
  { name: 'Terraform', description: 'Infrastructure provisioning' },
  { name: 'Pulumi', description: 'Modern infrastructure as code' },
  { name: 'OpenTofu', description: 'Open-source Terraform fork' },
  { name: 'Terragrunt', description: 'Terraform wrapper' },
  { name: 'Kubernetes', description: 'Local kubernetes cluster' },
] as const;

export const SUGGESTIONS = [
  'Set up a local Kind cluster',
  'Create a k3s cluster for edge computing',
  'Deploy a local minikube environment',
  'Create an EKS cluster for production workloads',
  'Set up an AKS cluster with monitoring enabled',
  'Deploy a GKE cluster with auto-scaling',
];

export const STEP_MS = 5000;

export interface ThinkingStep {
  title: string;
  text: string;
}

export function thinkingSteps(request: string): ThinkingStep[] {
  const steps: ThinkingStep[] = [
    { title: 'Analyzing Request', text: 'Understanding the infrastructure you asked for' },
    { title: 'Selecting Best Practices', text: 'Choosing a secure, well-tried layout' },
    { title: 'Configuring Parameters', text: 'Sizing nodes, network and versions' },
    { title: 'Generating Template', text: 'Writing the configuration for your review' },
  ];
  if (/eks|kubernetes/i.test(request)) {
    steps.splice(2, 0, { title: 'Kubernetes Setup', text: 'Configuring node groups, networking, and essential add-ons' });
  }
  return steps;
}

export function answerFor(request: string): string {
  const lower = request.toLowerCase();
  if (lower.includes('eks')) return 'I prepared an EKS cluster configuration with managed node groups and a private network. Review the parameters below before anything is created.';
  if (lower.includes('aks')) return 'I prepared an AKS cluster configuration with monitoring enabled. Review the parameters below before anything is created.';
  if (lower.includes('gke')) return 'I prepared a GKE cluster configuration with auto-scaling node pools. Review the parameters below before anything is created.';
  return 'I prepared a configuration for the infrastructure you described. Review the parameters below before anything is created.';
}

export const DEFAULT_PARAMETERS = {
  clusterName: 'my-eks-cluster',
  nodeCount: 3,
  instanceType: 't3.medium',
  region: 'us-west-2',
  version: '1.28',
  networking: { vpcCidr: '10.0.0.0/16', privateEndpoint: false },
  addons: { clusterAutoscaler: true, albController: false, efs: false },
};
