// Skeleton entry point; the driver takes over once the command line exists.
int main() { return 0; }
