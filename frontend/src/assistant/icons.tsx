// Line icons of the drawer (the page ships no emoji font).
import type { ReactNode } from 'react';

function Icon({ children, className = 'h-4 w-4' }: { children: ReactNode; className?: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className={className}>
      {children}
    </svg>
  );
}

export const PlusIcon = () => <Icon><path d="M12 5v14M5 12h14" /></Icon>;
export const HistoryIcon = () => <Icon><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 2" /></Icon>;
export const SettingsIcon = () => <Icon><circle cx="12" cy="12" r="3" /><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" /></Icon>;
export const CloseIcon = () => <Icon><path d="M6 6l12 12M18 6 6 18" /></Icon>;
export const TrashIcon = () => <Icon className="h-3.5 w-3.5"><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" /></Icon>;
export const CopyIcon = () => <Icon className="h-3.5 w-3.5"><rect x="8" y="8" width="12" height="12" rx="2" /><path d="M16 8V4H4v12h4" /></Icon>;
export const CheckIcon = () => <Icon className="h-3.5 w-3.5"><path d="M5 12l5 5 9-10" /></Icon>;
export const ImageIcon = () => <Icon className="h-3.5 w-3.5"><rect x="3" y="5" width="18" height="14" rx="2" /><path d="M3 16l5-5 4 4 3-3 6 6" /></Icon>;
export const GlobeIcon = () => <Icon className="h-3.5 w-3.5"><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" /></Icon>;
export const SendIcon = () => <Icon className="h-3.5 w-3.5"><path d="M4 12l16-8-6 16-2-7z" /></Icon>;
export const StopIcon = () => <Icon className="h-3.5 w-3.5"><rect x="6" y="6" width="12" height="12" rx="1" fill="currentColor" /></Icon>;
export const RetryIcon = () => <Icon className="h-3.5 w-3.5"><path d="M4 12a8 8 0 1 0 3-6.2M4 4v4h4" /></Icon>;
export const ThumbUpIcon = () => <Icon className="h-3.5 w-3.5"><path d="M7 11v9H4v-9zM7 11l4-7c1.5 0 2.5 1 2 3l-1 3h6a2 2 0 0 1 2 2l-2 6a2 2 0 0 1-2 2H7" /></Icon>;
export const ThumbDownIcon = () => <Icon className="h-3.5 w-3.5"><path d="M7 13V4H4v9zM7 13l4 7c1.5 0 2.5-1 2-3l-1-3h6a2 2 0 0 0 2-2l-2-6a2 2 0 0 0-2-2H7" /></Icon>;
export const SparkIcon = () => <Icon><path d="M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z" /></Icon>;
