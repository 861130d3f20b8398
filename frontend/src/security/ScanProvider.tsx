// The image-scan state of the current cluster: its images (loaded once per cluster), the scan
// results, and the operations the status bar, the page and the drawer share.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { toast } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { ImageRecord, ScanResult } from '@/service';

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
  fetchClusterImages(): Promise<ImageRecord[] | null>;
  scanClusterImages(): Promise<void>;
  reScan(): Promise<void>;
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
  const clusterRef = useRef(cluster);
  clusterRef.current = cluster;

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

  const scan = useCallback(async (references: string[]) => {
    const reply = await service.scanImages(references);
    if (!reply.success) throw new Error(reply.message || 'Scan failed');
    return reply.results;
  }, []);

  const scanClusterImages = useCallback(async () => {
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
  }, [images, scan]);

  const reScan = useCallback(async () => {
    if (!cluster) return;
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
      const reply = await service.scanImages(refs);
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
  }, [cluster]);

  const reScanImages = useCallback(
    async (references: string[]) => {
      setScanning(true);
      try {
        const fresh = await scan(references);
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
    [scan],
  );

  const getScanResultForImage = useCallback(async (reference: string) => {
    try {
      const r = await service.getScanResult(reference);
      setResults((old) => {
        const at = old.findIndex((x) => x.image === reference);
        if (at < 0 || r.status === 'not_found') return old;
        const next = [...old];
        next[at] = r;
        return next;
      });
      return r;
    } catch {
      return null;
    }
  }, []);

  const value = useMemo<ScanValue>(
    () => ({
      cluster,
      images,
      results,
      loading,
      scanning,
      error,
      loaded: cluster !== null && loadedFor === cluster,
      fetchClusterImages,
      scanClusterImages,
      reScan,
      reScanImages,
      getScanResultForImage,
    }),
    [images, results, loading, scanning, error, cluster, loadedFor, fetchClusterImages, scanClusterImages, reScan, reScanImages, getScanResultForImage],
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

// The distinct image references of the list, in first-seen order.
export function distinctImages(images: ImageRecord[]): string[] {
  return distinct(images);
}
