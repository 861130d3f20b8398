// The logo of a cluster type: Kubernetes for kind and local, and one for each
// provider (AWS in a light and a dark variant).
import type { ClusterType } from './cards';

const STYLE: Record<ClusterType, { label: string; className: string; text: string }> = {
  kind: { label: 'Kubernetes', className: 'bg-[#326ce5] text-white', text: '' },
  local: { label: 'Kubernetes', className: 'bg-[#326ce5] text-white', text: '' },
  docker: { label: 'Docker', className: 'bg-[#1d63ed] text-white', text: 'D' },
  minikube: { label: 'Minikube', className: 'bg-[#f7b93e] text-black', text: 'M' },
  aws: { label: 'AWS', className: 'bg-[#232f3e] text-[#ff9900] dark:bg-[#ff9900] dark:text-[#232f3e]', text: 'aws' },
  gcp: { label: 'GCP', className: 'bg-white text-[#4285f4] ring-1 ring-[#4285f4]', text: 'G' },
  azure: { label: 'Azure', className: 'bg-[#0078d4] text-white', text: 'Az' },
};

function Wheel() {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6">
      <circle cx="12" cy="12" r="3" />
      {[0, 1, 2, 3, 4, 5, 6].map((i) => {
        const a = (i / 7) * Math.PI * 2 - Math.PI / 2;
        return <line key={i} x1={12 + Math.cos(a) * 3} y1={12 + Math.sin(a) * 3} x2={12 + Math.cos(a) * 8} y2={12 + Math.sin(a) * 8} />;
      })}
      <circle cx="12" cy="12" r="8.5" />
    </svg>
  );
}

export function TypeLogo({ type, size = 'h-9 w-9' }: { type: ClusterType; size?: string }) {
  const style = STYLE[type];
  return (
    <span role="img" aria-label={style.label} className={`inline-flex ${size} shrink-0 items-center justify-center rounded-lg text-xs font-bold ${style.className}`}>
      {style.text || <Wheel />}
    </span>
  );
}
