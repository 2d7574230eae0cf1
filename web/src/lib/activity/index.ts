export {
	ACTIVITY_KEY,
	ACTIVITY_LIMIT,
	ACTIVITY_TYPES,
	EDIT_MERGE_MS,
	activityLog,
	createActivityLog,
	listActivity,
	onActivityChange,
	recordCreated,
	recordDeleted,
	recordEdited,
	recordJoined,
	recordLeft,
	removeActivity,
	retitleActivity
} from './activity-log';
export type {
	ActivityEntry,
	ActivityLog,
	ActivityLogOptions,
	ActivityNote,
	ActivityStorage,
	ActivityType,
	DeletedNote
} from './activity-log';
export { activityTimeLabel, editSpanSuffix } from './activity-time';
export { ActivityFeed } from './activity-feed.svelte';
export type { ActivityFeedSources } from './activity-feed.svelte';
export { feedRows, feedWords, linksToNote, sentInviteRows } from './feed-rows';
export type { FeedRow, RemoteType, SentInviteFields } from './feed-rows';
export { default as ActivityPage } from './ActivityPage.svelte';
