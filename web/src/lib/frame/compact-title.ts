// The page's first heading, shown small in the main header once it has scrolled away under it.

export interface CompactTitleTarget {
	pane: () => HTMLElement | null | undefined;
	header: () => HTMLElement | null | undefined;
	onText: (text: string) => void;
	onVisible: (visible: boolean) => void;
}

/** Frames to wait for the page to render its heading before giving up, after the first look. */
const RETRY_FRAMES = 30;

/** Pages that scroll themselves and carry no compact title. */
export function hasCompactTitle(path: string): boolean {
	return path !== '/' && !path.startsWith('/notes/');
}

/** Starts watching the current page; the returned function stops it. */
export function watchCompactTitle(path: string, target: CompactTitleTarget): () => void {
	target.onVisible(false);
	target.onText('');
	if (!hasCompactTitle(path)) return () => {};

	let frame = 0;
	let observer: IntersectionObserver | null = null;
	let pane: HTMLElement | null = null;
	const onScroll = () => {
		if (pane && pane.scrollTop <= 0) target.onVisible(false);
	};

	const look = (triesLeft: number) => {
		frame = 0;
		const foundPane = target.pane();
		const header = target.header();
		const heading = foundPane?.querySelector('h1');
		if (!foundPane || !header || !heading) {
			if (triesLeft > 0) frame = requestAnimationFrame(() => look(triesLeft - 1));
			return;
		}
		pane = foundPane;
		target.onText(heading.textContent?.trim() ?? '');
		observer = new IntersectionObserver(
			(entries) => {
				const entry = entries.at(-1);
				if (entry && pane) target.onVisible(!entry.isIntersecting && pane.scrollTop > 0);
			},
			{ root: pane, threshold: 0, rootMargin: `-${header.offsetHeight}px 0px 0px 0px` }
		);
		observer.observe(heading);
		pane.addEventListener('scroll', onScroll, { passive: true });
	};
	look(RETRY_FRAMES);

	return () => {
		if (frame) cancelAnimationFrame(frame);
		observer?.disconnect();
		pane?.removeEventListener('scroll', onScroll);
		target.onVisible(false);
	};
}
