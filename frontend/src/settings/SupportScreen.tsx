// "Help & Support": documentation, answers, issues, e-mail, community and feedback.
import { openExternalUrl } from '@/service';
import { COMMUNITY_URL, DOCS_URL, FEEDBACK_URL, HELP_URL, ISSUES_URL, SUPPORT_EMAIL } from '@/shared/addresses';
import { Button } from '@/ui/dialog';
import { Card, ScreenHeading } from './controls';

const open = (url: string) => void openExternalUrl(url).catch((e: unknown) => console.error('Failed to open link:', e));

const CARDS: { title: string; heading?: string; text: string; action: string; url: string }[] = [
  { title: 'Documentation', text: 'Our documentation covers most questions and helps you get the most out of Zephranox.', action: 'Browse Documentation', url: DOCS_URL },
  { title: 'Frequently Asked Questions', text: 'Find quick answers to common questions about using Zephranox.', action: 'View FAQ', url: HELP_URL },
  { title: 'GitHub Issues', text: 'Report bugs, request features, or contribute to the project on GitHub.', action: 'Open GitHub Issues', url: ISSUES_URL },
  { title: 'Email Support', text: 'Need direct assistance? Reach out to our support team via email.', action: SUPPORT_EMAIL, url: `mailto:${SUPPORT_EMAIL}` },
  { title: 'Join Our Community', heading: 'Discord Server', text: 'Connect with other Zephranox users, share tips, and get community help.', action: 'Join Discord', url: COMMUNITY_URL },
  { title: 'We Value Your Feedback', text: 'Your feedback helps us improve Zephranox. Let us know what you think!', action: 'Send Feedback', url: FEEDBACK_URL },
];

export function SupportScreen() {
  return (
    <div className="mx-auto max-w-4xl space-y-4 p-6">
      <ScreenHeading title="Help & Support" />
      <div className="grid gap-4 md:grid-cols-2">
        {CARDS.map((c) => (
          <Card key={c.title} title={c.title}>
            {c.heading && <p className="text-sm font-medium">{c.heading}</p>}
            <p className="text-sm text-muted-foreground">{c.text}</p>
            <Button onClick={() => open(c.url)}>{c.action}</Button>
          </Card>
        ))}
      </div>
    </div>
  );
}
