// Stands in for a folder whose library has no units yet.
