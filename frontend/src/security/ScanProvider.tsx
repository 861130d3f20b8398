// The image-scan state of the current cluster: its images (loaded once per cluster), the scan
// results, and the operations the status bar, the page and the drawer share.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { toast } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { ImageRecord, ScanResult, ScannerStatus } from '@/service';
import { isPending } from './image-ref';

// How often the scanner's state is asked again while it has no vulnerability database.
export const SCANNER_POLL_MS = 30_000;
// How often a queued or running image's result is asked again, so that its row follows the scan.
export const RESULT_POLL_MS = 2_000;

export interface ScanValue {
  // The current cluster's name, null without one.
  cluster: string | null;
  images: ImageRecord[];
  results: ScanResult[];
  loading: boolean;
  scanning: boolean;
  error: string | null;
  // True once the images of the current cluster were loaded (even when there are none).
  loaded: boolean;
  // The service's scanner as last asked; null before the first answer. While it has no
  // database nothing is posted for scanning.
  scanner: ScannerStatus | null;
  fetchClusterImages(): Promise<ImageRecord[] | null>;
  scanClusterImages(): Promise<void>;
  // `asked`: the user pressed a button, so failed images are scanned again and tags resolved
  // again; a poll leaves failures standing.
  reScan(options?: { asked?: boolean }): Promise<void>;
  reScanImages(references: string[]): Promise<void>;
  getScanResultForImage(reference: string): Promise<ScanResult | null>;
}

const ScanContext = createContext<ScanValue | null>(null);

function distinct(images: ImageRecord[]): string[] {
  return [...new Set(images.map((i) => i.image))];
}

function message(e: unknown, fallback: string): string {
  return e instanceof Error && e.message ? e.message : fallback;
}

export function ScanProvider({ children }: { children: ReactNode }) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const [images, setImages] = useState<ImageRecord[]>([]);
  const [results, setResults] = useState<ScanResult[]>([]);
  const [loading, setLoading] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const [scanner, setScanner] = useState<ScannerStatus | null>(null);
  const clusterRef = useRef(cluster);
  clusterRef.current = cluster;

  const checkScanner = useCallback(async (): Promise<ScannerStatus | null> => {
    try {
      const status = await service.getScannerStatus();
      setScanner(status);
      return status;
    } catch {
      return null;
    }
  }, []);

  // Asked once, then again on its own cadence while the database is missing, so the screens
  // learn when it arrives.
  useEffect(() => {
    if (!cluster) return;
    void checkScanner();
  }, [cluster, checkScanner]);
  const waiting = scanner !== null && scanner.available && !scanner.initialized;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => void checkScanner(), SCANNER_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting, checkScanner]);

  // False when the scanner is known to have no database: a scan request would only be queued
  // for ever. A scanner missing from the settings (503) is left to the scan request's refusal.
  const canScan = useCallback(async () => {
    const status = await checkScanner();
    if (!status || !status.available || status.initialized) return true;
    toast({ title: 'No Vulnerability Database', description: scannerNotice(status), variant: 'destructive' });
    return false;
  }, [checkScanner]);

  useEffect(() => {
    setImages([]);
    setResults([]);
    setError(null);
    setLoadedFor(null);
  }, [cluster]);

  const fetchClusterImages = useCallback(async () => {
    if (!cluster) return null;
    setLoading(true);
    setError(null);
    try {
      const list = await service.getClusterImages(cluster);
      if (clusterRef.current !== cluster) return null;
      setImages(list);
      setLoadedFor(cluster);
      return list;
    } catch (e) {
      if (clusterRef.current === cluster) {
        setError(message(e, 'Failed to fetch cluster images'));
        setLoadedFor(cluster);
      }
      return null;
    } finally {
      setLoading(false);
    }
  }, [cluster]);

  const scan = useCallback(async (references: string[], rescan = false) => {
    const reply = await service.scanImages(references, rescan ? { rescan: true } : {});
    if (!reply.success) throw new Error(reply.message || 'Scan failed');
    return reply.results;
  }, []);

  const scanClusterImages = useCallback(async () => {
    if (!(await canScan())) return;
    setScanning(true);
    setError(null);
    try {
      setResults(await scan(distinct(images)));
    } catch (e) {
      const text = message(e, 'Scan failed');
      setError(text);
      toast({ title: 'Scan Error', description: text, variant: 'destructive' });
    } finally {
      setScanning(false);
    }
  }, [images, scan, canScan]);

  const reScan = useCallback(async ({ asked = false }: { asked?: boolean } = {}) => {
    if (!cluster) return;
    if (!(await canScan())) return;
    setScanning(true);
    setError(null);
    try {
      const list = await service.getClusterImages(cluster);
      if (clusterRef.current !== cluster) return;
      setImages(list);
      setLoadedFor(cluster);
      const refs = distinct(list);
      if (refs.length === 0) {
        toast({ title: 'No Images Found', description: `No images found to scan in cluster ${cluster}` });
        return;
      }
      const reply = await service.scanImages(refs, asked ? { rescan: true } : {});
      if (!reply.success) throw new Error(reply.message || 'Re-scan failed');
      setResults(reply.results);
      toast({ title: 'Re-scan Completed', description: `Re-scanned ${refs.length} images in cluster ${cluster}` });
    } catch (e) {
      const text = message(e, 'Failed to re-scan cluster');
      setError(text);
      toast({ title: 'Re-scan Error', description: text, variant: 'destructive' });
    } finally {
      setScanning(false);
    }
  }, [cluster, canScan]);

  const reScanImages = useCallback(
    async (references: string[]) => {
      if (!(await canScan())) throw new Error(scanner ? scannerNotice(scanner) : 'No vulnerability database');
      setScanning(true);
      try {
        const fresh = await scan(references, true);
        setResults((old) => {
          const next = [...old];
          for (const r of fresh) {
            const at = next.findIndex((x) => x.image === r.image);
            if (at >= 0) next[at] = r;
            else next.push(r);
          }
          return next;
        });
        toast({ title: 'Re-scan Completed', description: `Successfully re-scanned ${references.length} images` });
      } catch (e) {
        const text = message(e, 'Failed to re-scan images');
        setError(text);
        toast({ title: 'Re-scan Error', description: text, variant: 'destructive' });
        throw e;
      } finally {
        setScanning(false);
      }
    },
    [scan, canScan, scanner],
  );

  const getScanResultForImage = useCallback(async (reference: string) => {
    try {
      const r = await service.getScanResult(reference);
      setResults((old) => {
        const at = old.findIndex((x) => x.image === reference);
        // An unchanged result keeps the list as it is, so that nothing waiting on it starts over.
        if (at < 0 || r.status === 'not_found' || JSON.stringify(old[at]) === JSON.stringify(r)) return old;
        const next = [...old];
        next[at] = r;
        return next;
      });
      return r;
    } catch {
      return null;
    }
  }, []);

  // Each image still queued or scanning is asked for its result until its scan has ended.
  const pendingImages = useMemo(() => [...new Set(results.filter((r) => isPending(r.status)).map((r) => r.image))].join('\n'), [results]);
  useEffect(() => {
    if (!pendingImages || databaseMissing(scanner)) return;
    const timer = setInterval(() => {
      for (const image of pendingImages.split('\n')) void getScanResultForImage(image);
    }, RESULT_POLL_MS);
    return () => clearInterval(timer);
  }, [pendingImages, scanner, getScanResultForImage]);

  const value = useMemo<ScanValue>(
    () => ({
      cluster,
      images,
      results,
      loading,
      scanning,
      error,
      loaded: cluster !== null && loadedFor === cluster,
      scanner,
      fetchClusterImages,
      scanClusterImages,
      reScan,
      reScanImages,
      getScanResultForImage,
    }),
    [images, results, loading, scanning, error, cluster, loadedFor, scanner, fetchClusterImages, scanClusterImages, reScan, reScanImages, getScanResultForImage],
  );
  return <ScanContext.Provider value={value}>{children}</ScanContext.Provider>;
}

// The value, or null outside a ScanProvider (the status bar drawn on its own).
export function useOptionalScan(): ScanValue | null {
  return useContext(ScanContext);
}

export function useScan(): ScanValue {
  const value = useContext(ScanContext);
  if (!value) throw new Error('useScan must be used within a ScanProvider');
  return value;
}

// What the screens say while the scanner has no vulnerability database, and what to do.
export function scannerNotice(status: ScannerStatus): string {
  if (!status.error) return 'The image scanner is still loading its vulnerability database; images can be scanned once it has loaded.';
  return (
    `No image can be scanned yet: ${status.error}. ` +
    'Set ZEPHRANOX_VULNDB_URL to the address of a database listing and restart the service, ' +
    "or build a database with the project's database builder (zephranox-vulndb) as the README explains."
  );
}

// True when the scanner answered that it has no database.
export function databaseMissing(status: ScannerStatus | null): boolean {
  return status !== null && status.available && !status.initialized;
}

// The distinct image references of the list, in first-seen order.
export function distinctImages(images: ImageRecord[]): string[] {
  return distinct(images);
}
