// An answer as the panel shows it. An answer comes from a provider, or from note text that
// steered one, so it loads nothing by itself: an image becomes a link the user can follow (its
// text and its address), never a picture fetched as the answer shows. Note previews keep their
// images; they are the user's own.
import { renderMarkdown } from '$lib/markdown';

/** An answer's Markdown to HTML that is safe to insert and fetches nothing. */
export function renderAnswer(markdown: string): string {
	const html = renderMarkdown(markdown);
	if (!html.includes('<img')) return html;
	// A template's content is inert: nothing in it is fetched while it is rewritten.
	const template = document.createElement('template');
	template.innerHTML = html;
	const content = template.content;
	// A picture's dark variant is another address to fetch: only its image stays, to be replaced.
	for (const picture of content.querySelectorAll('picture')) {
		const image = picture.querySelector('img');
		if (image) picture.replaceWith(image);
		else picture.remove();
	}
	for (const image of content.querySelectorAll('img')) {
		const address = image.getAttribute('src') ?? '';
		const text = image.getAttribute('alt') ?? '';
		const label = text === '' ? address : `${text} (${address})`;
		// Only a web address becomes a link; inside a link already, the words stand in that link.
		if (!/^https?:/i.test(address) || image.closest('a')) {
			image.replaceWith(document.createTextNode(label));
			continue;
		}
		const link = document.createElement('a');
		link.href = address;
		link.textContent = label;
		image.replaceWith(link);
	}
	return template.innerHTML;
}
