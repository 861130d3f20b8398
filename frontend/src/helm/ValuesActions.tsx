// "Copy" and "Download" of a chart's values text, as the install dialogs offer them.
import { useState } from 'react';
import { Button } from '@/ui/dialog';

export function ValuesActions({ text, fileName, className = 'flex gap-2' }: { text: string; fileName: string; className?: string }) {
  const [copied, setCopied] = useState(false);

  function copy() {
    void navigator.clipboard?.writeText(text).catch(() => {});
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  }

  function download() {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], { type: 'text/yaml' }));
    a.download = fileName;
    a.click();
    URL.revokeObjectURL(a.href);
  }

  return (
    <div className={className}>
      <Button small onClick={copy}>
        {copied ? 'Copied' : 'Copy'}
      </Button>
      <Button small onClick={download}>
        Download
      </Button>
    </div>
  );
}
