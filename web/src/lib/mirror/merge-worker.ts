// The page's merge worker: merges a file into a note's text off the page's main thread.
import { answerMerge, type MergeRequest } from './merge-off-thread';

self.onmessage = (event: MessageEvent<MergeRequest>) => {
	self.postMessage(answerMerge(event.data));
};
