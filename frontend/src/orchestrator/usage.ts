import { sendUsageEvent } from './client';

export interface CaptureResult {
  success: boolean;
  message: string;
}

// Sends a usage event while analytics are enabled; never raises.
export async function captureEvent(enabled: boolean, event: string, properties?: Record<string, unknown>): Promise<CaptureResult> {
  if (!enabled) return { success: false, message: 'Analytics disabled in settings' };
  try {
    await sendUsageEvent(event, properties ?? {});
    return { success: true, message: 'Event sent' };
  } catch (error) {
    return { success: false, message: `Error: ${error instanceof Error ? error.message : String(error)}` };
  }
}
