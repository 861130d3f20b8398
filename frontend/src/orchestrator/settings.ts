// Readings of the settings document that the shell and the assistant use.
import { getConfig, patchConfig } from './client';

export const DEFAULT_MODEL = 'openai/gpt-4o-mini';

export type AgentId = 'logAnalyzer' | 'eventAnalyzer' | 'securityRemediator' | 'investigationTask' | 'chat';

function section(doc: Record<string, unknown>, name: string): Record<string, unknown> {
  const value = doc[name];
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export async function getAgentModel(agent: AgentId): Promise<string> {
  try {
    const entry = section(section(await getConfig(), 'agentModelMapping'), agent);
    const provider = entry.provider;
    const model = entry.model;
    if (typeof provider !== 'string' || typeof model !== 'string' || model === '' || provider === 'default') return DEFAULT_MODEL;
    return `${provider}/${model}`;
  } catch {
    return DEFAULT_MODEL;
  }
}

export async function getWebSearchFlag(): Promise<boolean> {
  return section(await getConfig(), 'agents').webSearch === true;
}

// "agents"."recon"; a document that does not say either way is a failed read, never "off".
export async function getReconFlag(): Promise<boolean> {
  const recon = section(await getConfig(), 'agents').recon;
  if (typeof recon !== 'boolean') throw new Error('the settings document holds no recon mode setting');
  return recon;
}

export function setReconFlag(value: boolean): Promise<void> {
  return patchConfig({ agents: { recon: value } });
}

// "general"."usageAnalytics": on unless it is false.
export async function getUsageAnalyticsFlag(): Promise<boolean> {
  return section(await getConfig(), 'general').usageAnalytics !== false;
}
