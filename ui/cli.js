// Terminal habits of the composer: filled by the composer work.
