// Keeps the stand-in library non-empty before its sources exist.
