// Entry point of loomcore-dpk: everything happens in runService.
int main() { return 0; }
