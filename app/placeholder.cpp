// Keeps the shell library non-empty while its folders fill up.
