// The activity log, which the notes, the tree and the note page write to. The activity page
// (ActivityPage.svelte, with its feed) reads the notes, sharing and the mirror, all of which
// lead back here, so the route takes it from its own file rather than through this index.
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
	retitleActivities,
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
export { feedRows, feedWords, linksToNote, sentInviteRows } from './feed-rows';
export type { FeedRow, RemoteType, SentInviteFields } from './feed-rows';
