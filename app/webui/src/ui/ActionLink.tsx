import type { ReactElement, ReactNode } from 'react';

// A link that runs an action in the page instead of following its address.
export function ActionLink({
  className = 'link',
  testid,
  onClick,
  children,
}: {
  className?: string;
  testid?: string;
  onClick: () => void;
  children: ReactNode;
}): ReactElement {
  return (
    <a
      href="#"
      className={className}
      data-testid={testid}
      onClick={(e) => {
        e.preventDefault();
        onClick();
      }}
    >
      {children}
    </a>
  );
}
