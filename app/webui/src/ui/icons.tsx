// The page's own small line icons, drawn in the current text colour.
import type { ReactElement } from 'react';

const box = { width: 14, height: 14, viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', strokeWidth: 1.6 };

export const CloseIcon = (): ReactElement => (
  <svg {...box} aria-hidden="true">
    <path d="M3 3l10 10M13 3L3 13" strokeLinecap="round" />
  </svg>
);

export const MinimiseIcon = (): ReactElement => (
  <svg {...box} aria-hidden="true">
    <path d="M3 12h10" strokeLinecap="round" />
  </svg>
);

export const MaximiseIcon = (): ReactElement => (
  <svg {...box} aria-hidden="true">
    <rect x="3" y="3" width="10" height="10" rx="1" />
  </svg>
);

export const FolderIcon = (): ReactElement => (
  <svg {...box} aria-hidden="true">
    <path d="M1.5 4.5v8h13v-7h-7l-1.5-1.5h-4.5z" strokeLinejoin="round" />
  </svg>
);

export const RefreshIcon = ({ spin }: { spin?: boolean }): ReactElement => (
  <svg {...box} className={spin ? 'spin' : undefined} aria-hidden="true">
    <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.5h-2.5" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

export const ChevronIcon = ({ open }: { open?: boolean }): ReactElement => (
  <svg {...box} className={open ? 'chevron open' : 'chevron'} aria-hidden="true">
    <path d="M4 6l4 4 4-4" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

export const UploadIcon = (): ReactElement => (
  <svg width="28" height="28" viewBox="0 0 28 28" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
    <path d="M14 19V6M8.5 11.5L14 6l5.5 5.5M5 22h18" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

export const StatusMark = ({ status }: { status: string }): ReactElement => {
  if (status === 'uploaded') {
    return (
      <svg {...box} className="mark uploaded" aria-hidden="true">
        <path d="M3 8.5l3.2 3L13 4.5" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
    );
  }
  if (status === 'error') {
    return (
      <svg {...box} className="mark error" aria-hidden="true">
        <circle cx="8" cy="8" r="6" />
        <path d="M8 4.5v4M8 11v.5" strokeLinecap="round" />
      </svg>
    );
  }
  return (
    <svg {...box} className={`mark ${status === 'uploading' ? 'uploading' : 'pending'}`} aria-hidden="true">
      <circle cx="8" cy="8" r="6" strokeDasharray={status === 'uploading' ? '20 18' : '2 3'} />
    </svg>
  );
};
