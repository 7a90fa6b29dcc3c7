// Stands in for the bridge script in builds made without it: it says so and ends.
console.error('this build carries no bridge script');
process.exit(1);
