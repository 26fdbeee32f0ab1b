// The shared write-protection state, reached by every feature through context.
import { createContext, useContext, type Accessor } from 'solid-js';
import type { AllowanceStatus, Protection, ProtectionScope, ProtectionStatus } from './rules';

export interface WriteProtection {
  status: Accessor<ProtectionStatus | undefined>;
  error: Accessor<string>;
  now: Accessor<number>;
  target: Accessor<ProtectionScope | undefined>;
  open: (scope: ProtectionScope | undefined) => void;
  refresh: () => Promise<void>;
  known: (scope: ProtectionScope) => boolean;
  protectedTarget: (scope: ProtectionScope) => boolean;
  allowance: (scope: ProtectionScope) => AllowanceStatus | undefined;
  reason: (scope: ProtectionScope) => string;
  /** With `replaceUnreadable`, replaces a rules file the back end could not use (the user confirmed it). */
  set: (id: string, protection: Protection, replaceUnreadable?: boolean) => Promise<void>;
  allow: (scope: ProtectionScope, minutes: number) => Promise<void>;
  revoke: (id: string, allowanceId?: string) => Promise<void>;
}

export const WriteProtectionContext = createContext<WriteProtection>();

/** The provider around the caller, or nothing outside one. */
export function useWriteProtection(): WriteProtection | undefined {
  return useContext(WriteProtectionContext);
}
