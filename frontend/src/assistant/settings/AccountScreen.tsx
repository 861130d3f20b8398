// "/settings/account": who is signed in; without sign-in, the guest.
import { useAuth } from '@/app/auth/AuthProvider';

export function AccountScreen() {
  const { user, isAuthenticated } = useAuth();
  return (
    <div className="space-y-4 p-6">
      <div>
        <h1 className="text-2xl font-semibold">Account</h1>
        <p className="text-sm text-muted-foreground">Manage your account settings and preferences</p>
      </div>
      <div className="flex items-center gap-3 rounded-lg border border-border p-4">
        <span aria-hidden className="inline-flex h-10 w-10 items-center justify-center rounded-full bg-muted text-lg font-semibold">
          {(user.name[0] ?? '?').toUpperCase()}
        </span>
        <div>
          <div className="flex items-center gap-2 font-medium">
            {user.name}
            {!isAuthenticated && <span className="rounded bg-muted px-1.5 text-xs">Guest</span>}
          </div>
          <div className="text-sm text-muted-foreground">{user.email}</div>
        </div>
      </div>
    </div>
  );
}
