// korvald start-up (filled in by the service start-up work).
int main() { return 0; }
