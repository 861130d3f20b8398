// A small mark for the in-cluster tools the dialogs name.
export function ToolIcon({ name, className = 'h-5 w-5' }: { name: string; className?: string }) {
  const lower = name.toLowerCase();
  if (lower.includes('prometheus')) {
    return (
      <svg viewBox="0 0 24 24" className={className} aria-hidden="true">
        <circle cx="12" cy="12" r="11" fill="#e6522c" />
        <path d="M7 16h10v1.6H7zM8 14.5c0-3 2-4 2-6.5 1.3 1 1.2 2.4 1.2 2.4s.8-1.6 2-3.4c.2 2.4 2.8 3.5 2.8 7.5z" fill="#fff" />
      </svg>
    );
  }
  if (lower.includes('opencost')) {
    return (
      <svg viewBox="0 0 24 24" className={className} aria-hidden="true">
        <circle cx="12" cy="12" r="11" fill="#2f6fde" />
        <text x="12" y="16.5" textAnchor="middle" fontSize="13" fontWeight="700" fill="#fff">$</text>
      </svg>
    );
  }
  return null;
}
