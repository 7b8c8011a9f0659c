// One coding-agent configuration for several devices: the provider entries
// that the service hands out per record, each put under a provider id of its
// own, the service's id followed by the device's serial number, so that one
// models.json holds them all. Pure; safe from anywhere (the pi agent test
// runs it in Node).

// `entries`: [{serialNumber, config}] with `config` as the service answers
// it ({providers: {id: provider}}). Answers {providers: {...}} in the order
// of the serial numbers.
export function combinedConfig(entries) {
  const providers = {};
  const sorted = [...entries].sort((a, b) =>
    a.serialNumber < b.serialNumber ? -1 : a.serialNumber > b.serialNumber ? 1 : 0,
  );
  for (const { serialNumber, config } of sorted) {
    for (const [id, provider] of Object.entries((config && config.providers) || {})) {
      providers[`${id}-${serialNumber}`] = provider;
    }
  }
  return { providers };
}
