import { useEffect, useState } from 'react';
import { list, type NotificationRecord } from './notification-center';

// The notification centre's records, kept current through its window events.
export function useNotifications(): NotificationRecord[] {
  const [records, setRecords] = useState(list);
  useEffect(() => {
    const reload = () => setRecords(list());
    window.addEventListener('notification-added', reload);
    window.addEventListener('notifications-updated', reload);
    return () => {
      window.removeEventListener('notification-added', reload);
      window.removeEventListener('notifications-updated', reload);
    };
  }, []);
  return records;
}
