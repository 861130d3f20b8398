// The stacked notice area at the bottom right: success, info, warning and
// error notices from a few screens, up to 7 visible at once.
import { Toaster, toast as notify } from 'sonner';
import { useCustomTheme } from '@/app/theme/CustomThemeProvider';

export { notify };

export const VISIBLE_STACKED_NOTICES = 7;

export function StackedNotices() {
  const { themeMode } = useCustomTheme();
  return <Toaster position="bottom-right" visibleToasts={VISIBLE_STACKED_NOTICES} theme={themeMode} />;
}
