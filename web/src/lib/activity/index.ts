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
