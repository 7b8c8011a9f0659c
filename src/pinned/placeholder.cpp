// Placeholder until the pinned documents land.
