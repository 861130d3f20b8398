import { createContext, useContext, useEffect, type ReactNode } from 'react';

export interface UserRecord {
  id: string;
  email: string;
  name: string;
  isAuthenticated: boolean;
}

// The provider is mounted switched off: the user is always the guest.
export const GUEST_USER: UserRecord = { id: 'guest', email: 'guest@localhost', name: 'Guest', isAuthenticated: false };
export const USER_INFO_KEY = 'userInfo';

interface AuthValue {
  user: UserRecord;
  isAuthenticated: boolean;
}

const AuthContext = createContext<AuthValue | null>(null);
const VALUE: AuthValue = { user: GUEST_USER, isAuthenticated: false };

export function AuthProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    try {
      window.sessionStorage.setItem(USER_INFO_KEY, JSON.stringify(GUEST_USER));
    } catch (error) {
      console.error('Failed to store the user record:', error);
    }
  }, []);
  return <AuthContext.Provider value={VALUE}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}
